/*
 * Reports the desktop window is unavailable and exits with status 1.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>

namespace harbolite {

void run() {
  std::fputs("the desktop window is not built yet; use build/harbolite-headless\n", stderr);
  std::exit(1);
}

}  // namespace harbolite

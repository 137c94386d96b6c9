// The descriptor limit: the usual soft limit of 1,024 is far below the hard one.
#include <sys/resource.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace harbolite::platform

#include "core/clock.hpp"

namespace harbolite {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  // duration_cast truncates towards zero, so anything under a second before
  // the epoch also lands on 0.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace harbolite

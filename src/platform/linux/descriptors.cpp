// Descriptors: the limit on them (the usual soft limit of 1,024 is far below
// the hard one), and the files behind those this process holds.
#include <sys/resource.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::vector<std::filesystem::path> files_open_in_this_process() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (link_ec || !target.is_absolute()) continue;  // "socket:[…]", "pipe:[…]", "anon_inode:…"
    if (target.native().ends_with(" (deleted)")) continue;
    out.push_back(std::move(target));
  }
  return out;
}

}  // namespace harbolite::platform

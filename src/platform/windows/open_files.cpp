// The files this process holds open: those opened through the file layer
// (Windows offers no cheap listing of a process's own handles).
#include "core/posix_io.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

std::vector<std::filesystem::path> files_open_in_this_process() {
  std::vector<std::filesystem::path> out;
  for (const auto& p : io::open_file_paths()) out.emplace_back(win::strip_extended_prefix(p));
  return out;
}

}  // namespace harbolite::platform

// The descriptor limit: sockets and file handles have no per-process limit
// that a program can raise, and the C runtime's descriptor table (which
// io::open's files use) grows by itself to its fixed ceiling.
#include "platform/platform.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

void raise_open_file_limit() {}

// Those opened through the file layer: Windows offers no cheap listing of a
// process's own handles.
std::vector<std::filesystem::path> files_open_in_this_process() {
  std::vector<std::filesystem::path> out;
  for (const auto& p : win::open_file_paths()) out.emplace_back(win::strip_extended_prefix(p));
  return out;
}

}  // namespace harbolite::platform

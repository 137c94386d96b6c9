/*
 * On Windows, the first call for each data home in a process deletes the catalogue database and
 * its -wal, -shm and -journal files from the shared app data folder. A mutex-guarded set makes
 * later calls do nothing, and elsewhere the call does nothing at all.
 */
#include "support/app_data.hpp"

#ifdef _WIN32
#include <mutex>
#include <set>
#include <system_error>

#include "platform/platform.hpp"
#endif

namespace harbolite::testing {

#ifdef _WIN32
void begin_data_home(const std::filesystem::path& data_home) {
  static std::mutex mu;
  static std::set<std::filesystem::path> seen;
  std::lock_guard l(mu);
  if (!seen.insert(data_home).second) return;
  auto dir = platform::app_data_dir();
  if (!dir) return;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(*dir / (std::string("harbolite.db") + suffix), ec);
}
#else
void begin_data_home(const std::filesystem::path&) {}
#endif

}  // namespace harbolite::testing

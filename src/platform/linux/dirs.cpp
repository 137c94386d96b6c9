#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.hpp"

namespace harbolite::platform {

namespace {

constexpr const char* kAppId = "com.harbolite.desktop";

// An environment variable holding an absolute path; relative values are
// ignored as the XDG base directory rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / kAppId;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / kAppId;
  return std::nullopt;
}

std::optional<std::uint64_t> free_bytes_for_caller(const std::filesystem::path& existing_path) {
  // The folder may not exist yet; its volume is that of the nearest ancestor that does.
  std::filesystem::path p = existing_path.empty() ? std::filesystem::path(".") : existing_path;
  while (true) {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) == 0) {
      std::uint64_t out;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                                 &out)) {
        return UINT64_MAX;
      }
      return out;
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    auto parent = p.parent_path();
    if (parent.empty() && p.is_relative() && p != ".") parent = ".";
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

}  // namespace harbolite::platform

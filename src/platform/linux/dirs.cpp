#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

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

// The value of `key` in user-dirs.dirs: KEY="$HOME/rel" or KEY="/abs". None
// when absent, malformed, or set to the home folder itself (which xdg-user-dirs
// uses to switch a folder off).
std::optional<std::filesystem::path> user_dir_entry(std::string_view key, const std::filesystem::path& home) {
  std::filesystem::path file;
  if (auto cfg = absolute_env("XDG_CONFIG_HOME")) {
    file = *cfg / "user-dirs.dirs";
  } else {
    file = home / ".config" / "user-dirs.dirs";
  }
  std::ifstream in(file);
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    l.remove_prefix(key.size() + 1);
    if (l.size() < 2 || l.front() != '"') continue;
    auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view v = l.substr(1, close - 1);
    std::filesystem::path p;
    if (v.starts_with("$HOME")) {
      std::string_view rest = v.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      p = rest.empty() ? home : home / rest;
    } else if (v.starts_with("/")) {
      p = v;
    } else {
      continue;
    }
    found = p.lexically_normal() == home.lexically_normal() ? std::nullopt : std::optional(p);  // last one wins
  }
  return found;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_download_dir() {
  auto home = absolute_env("HOME");
  if (!home) return std::unexpected(std::string("Downloads folder unknown: HOME is not set"));
  if (auto dir = user_dir_entry("XDG_DOWNLOAD_DIR", *home)) return *dir;
  std::error_code ec;
  auto fallback = *home / "Downloads";
  if (std::filesystem::is_directory(fallback, ec)) return fallback;
  return std::unexpected(std::string("Downloads folder unknown: no XDG_DOWNLOAD_DIR and no ~/Downloads"));
}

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

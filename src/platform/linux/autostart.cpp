/*
 * Manages the XDG autostart desktop entry: locates it under XDG_CONFIG_HOME or HOME/.config,
 * writes it with an Exec line naming the executable and kAutostartFlag, deletes it, and parses it
 * back to decide whether autostart is on. Enabling writes a temporary file and renames it over the
 * entry; checking reads only the [Desktop Entry] group.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

namespace {

// One argument of Exec=: quoted by the desktop-entry rules, then escaped as a
// string value (so a backslash in the path is written four times).
std::string exec_argument(const std::string& arg) {
  // First pass quotes for the Exec rules: a"b becomes "a\"b". The second pass doubles each
  // backslash, giving "a\\"b", turns newlines into \n and doubles % so no field code is formed.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// Strips spaces, tabs and carriage returns from both ends; a value of only those characters yields
// an empty string.
std::string trim(std::string_view v) {
  auto b = v.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = v.find_last_not_of(" \t\r");
  return std::string(v.substr(b, e - b + 1));
}

}  // namespace

// XDG_CONFIG_HOME counts only when it is non-empty and absolute; otherwise HOME/.config is used,
// and with neither there is no path.
std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && std::filesystem::path(x).is_absolute()) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h && std::filesystem::path(h).is_absolute()) {
    base = std::filesystem::path(h) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / "Harbolite.desktop";
}

std::expected<void, std::string> autostart_enable(const std::filesystem::path& exe) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("no configuration folder (HOME is not set)"));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", path->parent_path().string(), ec.message()));
  std::string body =
      fmt::format("[Desktop Entry]\nType=Application\nName=Harbolite\nExec={} {}\nX-GNOME-Autostart-enabled=true\n",
                  exec_argument(exe.string()), kAutostartFlag);
  // Written beside and renamed, so a crash never leaves half an entry.
  auto tmp = *path;
  // The process id keeps temporaries apart, e.g. Harbolite.desktop.1234.tmp, so two processes
  // never write the same file.
  tmp += fmt::format(".{}.tmp", ::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << body;
    f.flush();
    // The stream failure may leave errno at 0, in which case EIO is reported instead.
    if (!f) {
      int err = errno;
      std::filesystem::remove(tmp, ec);
      return std::unexpected(fmt::format("write {}: {}", path->string(), std::strerror(err ? err : EIO)));
    }
  }
  // Rename replaces any existing entry in one step, so readers see the old file or the new one.
  std::filesystem::rename(tmp, *path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected(fmt::format("write {}: {}", path->string(), ec.message()));
  }
  return {};
}

std::expected<void, std::string> autostart_disable() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("no configuration folder (HOME is not set)"));
  // With no entry present, unlink fails and its ENOENT text is returned as an error.
  if (::unlink(path->c_str()) != 0)
    return std::unexpected(fmt::format("remove {}: {}", path->string(), std::strerror(errno)));
  return {};
}

std::expected<bool, std::string> autostart_is_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::string("no configuration folder (HOME is not set)"));
  std::ifstream f(*path, std::ios::binary);
  if (!f) {
    // A missing file, or a path component that is not a directory, means autostart is off rather
    // than an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(fmt::format("read {}: {}", path->string(), std::strerror(errno)));
  }
  bool in_entry = false, has_exec = false, switched_off = false;
  std::string line;
  while (std::getline(f, line)) {
    auto t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Any other group header switches parsing off until [Desktop Entry] appears again.
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    auto key = trim(std::string_view(t).substr(0, eq));
    auto value = trim(std::string_view(t).substr(eq + 1));
    // Enabled needs a non-empty Exec and neither Hidden=true nor X-GNOME-Autostart-enabled=false;
    // once set, switched_off stays set, so Exec=x followed by Hidden=true gives false.
    if (key == "Exec" && !value.empty()) has_exec = true;
    if (key == "Hidden" && value == "true") switched_off = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") switched_off = true;
  }
  return has_exec && !switched_off;
}

}  // namespace harbolite::platform

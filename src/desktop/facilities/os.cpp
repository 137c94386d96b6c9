/*
 * Answers os:* operations with fixed values for Linux and with facts read from the running system.
 * The architecture is fixed when compiling. The version comes from os-release or the kernel
 * release, and the locale from GLib's language list.
 */
#include "desktop/facilities/calls.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <optional>

#include <glib.h>

namespace harbolite::desktop::facilities {
namespace {

std::string os_version() {
  std::ifstream f("/etc/os-release");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = line.substr(11);
    // Strips one pair of surrounding quotes, so VERSION_ID="12" gives 12; an empty value keeps the
    // search going.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  struct utsname u {};
  // Without a usable VERSION_ID line, the kernel release from uname is answered instead.
  if (uname(&u) == 0) return u.release;
  return "unknown";
}

// "zh_CN.UTF-8" -> "zh-CN"; none for the C locale.
std::optional<std::string> os_locale() {
  const gchar* const* names = g_get_language_names();
  if (!names || !names[0]) return std::nullopt;
  std::string l = names[0];
  // Cuts at the first . or @, dropping the codeset and the modifier.
  l = l.substr(0, l.find_first_of(".@"));
  if (l.empty() || l == "C" || l == "POSIX") return std::nullopt;
  for (auto& c : l)
    if (c == '_') c = '-';
  return l;
}

}  // namespace

void os_call(App&, std::string_view op, const Args&, Responder reply) {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "x86";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#else
  constexpr std::string_view arch = "unknown";
#endif
  if (op == "platform" || op == "type") return reply(text_answer("linux"));
  if (op == "family") return reply(text_answer("unix"));
  if (op == "arch") return reply(text_answer(arch));
  // Linux executables carry no extension, so the answer is an empty JSON string.
  if (op == "exe_extension") return reply(text_answer(""));
  if (op == "version") return reply(text_answer(os_version()));
  if (op == "locale") {
    auto l = os_locale();
    return reply(l ? text_answer(*l) : null_answer());
  }
  reply(std::unexpected(unsupported("os", op)));
}

}  // namespace harbolite::desktop::facilities

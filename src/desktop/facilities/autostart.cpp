#include "desktop/facilities/calls.hpp"

#include <filesystem>
#include <system_error>

#include "platform/platform.hpp"

namespace harbolite::desktop::facilities {
namespace {

std::expected<std::filesystem::path, std::string> running_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot read /proc/self/exe: " + ec.message());
  return p;
}

}  // namespace

void autostart_call(App&, std::string_view op, const Args&, Responder reply) {
  if (op == "is_enabled") {
    auto r = platform::autostart_is_enabled();
    return reply(r ? Answer(*r ? "true" : "false") : Answer(std::unexpected(r.error())));
  }
  std::expected<void, std::string> r;
  if (op == "enable") {
    auto exe = running_exe();
    r = exe ? platform::autostart_enable(*exe) : std::unexpected(exe.error());
  } else if (op == "disable") {
    r = platform::autostart_disable();
  } else {
    return reply(std::unexpected(unsupported("autostart", op)));
  }
  reply(r ? null_answer() : Answer(std::unexpected(r.error())));
}

}  // namespace harbolite::desktop::facilities

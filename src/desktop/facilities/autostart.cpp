/*
 * Answers autostart:* through the platform layer: a boolean for is_enabled, and null on success
 * for enable and disable.
 */
#include "desktop/facilities/calls.hpp"

#include "platform/platform.hpp"

namespace harbolite::desktop::facilities {

void autostart_call(App&, std::string_view op, const Args&, Responder reply) {
  if (op == "is_enabled") {
    auto r = platform::autostart_is_enabled();
    return reply(r ? Answer(*r ? "true" : "false") : Answer(std::unexpected(r.error())));
  }
  std::expected<void, std::string> r;
  if (op == "enable") {
    auto exe = platform::self_exe();
    // Enabling needs this executable's own path; if it cannot be read, the error gets the prefix
    // "cannot read ".
    r = exe ? platform::autostart_enable(*exe) : std::unexpected("cannot read " + exe.error());
  } else if (op == "disable") {
    r = platform::autostart_disable();
  } else {
    return reply(std::unexpected(unsupported("autostart", op)));
  }
  reply(r ? null_answer() : Answer(std::unexpected(r.error())));
}

}  // namespace harbolite::desktop::facilities

/*
 * Refuses every clipboard operation from the page with the bridge's not-allowed text, naming it
 * clipboard:op.
 */
#include "desktop/facilities/calls.hpp"

#include <fmt/format.h>

#include "desktop/bridge.hpp"

namespace harbolite::desktop::facilities {

void clipboard_call(App&, std::string_view op, const Args&, Responder reply) {
  reply(std::unexpected(not_allowed(fmt::format("clipboard:{}", op))));
}

}  // namespace harbolite::desktop::facilities

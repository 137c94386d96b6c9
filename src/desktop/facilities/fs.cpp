/*
 * Refuses every file system operation, naming it fs:op, because the grant gives no path.
 */
#include "desktop/facilities/calls.hpp"

#include <fmt/format.h>

namespace harbolite::desktop::facilities {

void fs_call(App&, std::string_view op, const Args&, Responder reply) {
  reply(std::unexpected(fmt::format("not allowed: fs:{} (no path is granted)", op)));
}

}  // namespace harbolite::desktop::facilities

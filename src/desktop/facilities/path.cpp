/*
 * Answers the "path" facility's only operation, download_dir, with the user's download folder as
 * text; any other operation, or a failed lookup, is replied as an error.
 */
#include "desktop/facilities/calls.hpp"

#include "platform/platform.hpp"

namespace harbolite::desktop::facilities {

void path_call(App&, std::string_view op, const Args&, Responder reply) {
  if (op != "download_dir") return reply(std::unexpected(unsupported("path", op)));
  auto dir = platform::user_download_dir();
  if (!dir) return reply(std::unexpected(std::move(dir.error())));
  reply(text_answer(dir->string()));
}

}  // namespace harbolite::desktop::facilities

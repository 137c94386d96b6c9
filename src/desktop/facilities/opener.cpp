/*
 * Answers opener:open_url and opener:reveal, sending URLs to the default handler and paths to the
 * file manager.
 */
#include "desktop/facilities/calls.hpp"

#include <fmt/format.h>

#include "app/app_context.hpp"
#include "desktop/file_manager.hpp"
#include "desktop/opener.hpp"

namespace harbolite::desktop::facilities {

void opener_call(App&, std::string_view op, const Args& args, Responder reply) {
  if (op == "open_url") {
    auto url = str_arg(args, "url", "opener:open_url");
    if (!url) return reply(std::unexpected(url.error()));
    // A URL that fails opener_url_allowed is refused before any handler starts, and the message
    // quotes the URL.
    if (!opener_url_allowed(*url))
      return reply(std::unexpected(fmt::format("not allowed: opener:open_url for {}", *url)));
    auto r = open_with_default_handler(*url);
    return reply(r ? null_answer() : Answer(std::unexpected(r.error())));
  }
  if (op == "reveal") {
    auto path = str_arg(args, "path", "opener:reveal");
    if (!path) return reply(std::unexpected(path.error()));
    // The path gets no check here beyond being a string; any failure comes back from
    // reveal_in_file_manager.
    auto r = reveal_in_file_manager(*path);
    return reply(r ? null_answer() : Answer(std::unexpected(r.error())));
  }
  reply(std::unexpected(unsupported("opener", op)));
}

}  // namespace harbolite::desktop::facilities

/*
 * Routes the page's store operations to one process-wide StoreSet rooted at the app data folder.
 * Every operation needs a "path" argument naming the store; get, set and delete also need a "key".
 * Replies are null on success, JSON text for get, "true" or "false" for delete, and an error
 * string otherwise.
 */
#include "desktop/facilities/calls.hpp"

#include <filesystem>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "desktop/store.hpp"
#include "platform/platform.hpp"

namespace harbolite::desktop::facilities {
namespace {

StoreSet& stores() {
  // Built on first use, which comes only after store_call has checked that the app data folder is
  // known.
  static StoreSet s(platform::app_data_dir().value_or(std::filesystem::path()));
  return s;
}

}  // namespace

void store_call(App&, std::string_view op, const Args& args, Responder reply) {
  std::string call = fmt::format("store:{}", op);
  auto path = str_arg(args, "path", call);
  if (!path) return reply(std::unexpected(path.error()));
  if (!platform::app_data_dir()) return reply(std::unexpected(std::string("store: the app data folder is unknown")));
  auto done = [&](std::expected<void, std::string> r) {
    reply(r ? null_answer() : Answer(std::unexpected(r.error())));
  };
  if (op == "load") return done(stores().load(*path));
  if (op == "save") return done(stores().save(*path));
  auto key = str_arg(args, "key", call);
  if (!key) return reply(std::unexpected(key.error()));
  if (op == "get") {
    auto v = stores().get(*path, *key);
    return reply(v ? Answer(compact_json(*v)) : Answer(std::unexpected(v.error())));
  }
  if (op == "set") {
    auto* v = args.if_contains("value");
    // A missing "value" argument stores JSON null rather than failing.
    return done(stores().set(*path, *key, v ? *v : boost::json::value(nullptr)));
  }
  if (op == "delete") {
    auto r = stores().remove(*path, *key);
    return reply(r ? Answer(*r ? "true" : "false") : Answer(std::unexpected(r.error())));
  }
  reply(std::unexpected(unsupported("store", op)));
}

}  // namespace harbolite::desktop::facilities

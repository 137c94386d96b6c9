/*
 * Helpers that turn values into JSON answers and pull typed arguments out of a facility call's
 * argument object.
 */
#include "desktop/facilities/args.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace harbolite::desktop::facilities {

// Quoted and escaped by json::append_string, so a"b arrives as a JSON string literal.
Answer text_answer(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

Answer null_answer() { return std::string("null"); }

std::string unsupported(std::string_view facility, std::string_view op) {
  return fmt::format("not supported in this window: {}:{}", facility, op);
}

// A missing key and a non-string value give the same error, naming the call and the key.
std::expected<std::string, std::string> str_arg(const Args& args, std::string_view key, std::string_view call) {
  auto* v = args.if_contains(key);
  if (!v || !v->is_string())
    return std::unexpected(fmt::format("invalid args for {}: `{}` must be a string", call, key));
  return std::string(v->as_string());
}

// Only a present JSON true gives true; the string "true" or the number 1 gives false.
bool bool_arg(const Args& args, std::string_view key) {
  auto* v = args.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace harbolite::desktop::facilities

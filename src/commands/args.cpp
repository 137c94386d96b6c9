/*
 * Turns entries of a command's JSON argument object into typed values, returning either the value
 * or a single error string. Each arg_ helper looks up its key, reports a missing key through
 * missing_key and a wrong JSON kind through kind_of, and every text passes through invalid_args so
 * all share one shape. arg_config passes the value on to decode_app_config and wraps that
 * decoder's error in the same way.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace harbolite::commands {
namespace {

// Example: command "save" and key "path" give "invalid args `path` for command `save`: command
// save missing required key path".
std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
}

// Describes the offending value for error texts, quoting scalars: JSON true gives "boolean
// `true`", 42 gives "integer `42`", while arrays and objects give only "sequence" and "map"
// without their contents.
std::string kind_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
    case boost::json::kind::string: return fmt::format("string \"{}\"", std::string_view(v.get_string()));
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  // Reached only if kind() returns a value outside the enumerators listed above.
  return "value";
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// config is required; any failure of decode_app_config is reported under the key "config" with the
// decoder's own text as the reason.
std::expected<AppConfig, std::string> arg_config(const boost::json::object& args, std::string_view command) {
  auto it = args.find("config");
  if (it == args.end()) return std::unexpected(missing_key(command, "config"));
  auto cfg = decode_app_config(it->value());
  if (!cfg) return std::unexpected(invalid_args(command, "config", cfg.error()));
  return std::move(*cfg);
}

std::expected<bool, std::string> arg_bool(const boost::json::object& args, std::string_view command,
                                          std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing_key(command, key));
  // Only a JSON boolean is accepted: 1 or "true" are refused, and the error describes their kind.
  if (!it->value().is_bool())
    return std::unexpected(
        invalid_args(command, key, fmt::format("invalid type: {}, expected a boolean", kind_of(it->value()))));
  return it->value().get_bool();
}

std::expected<std::string, std::string> arg_string(const boost::json::object& args, std::string_view command,
                                                   std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing_key(command, key));
  if (!it->value().is_string())
    return std::unexpected(
        invalid_args(command, key, fmt::format("invalid type: {}, expected a string", kind_of(it->value()))));
  return std::string(it->value().get_string());
}

// Fails on the first non-string element and discards what was collected so far; an empty array
// gives an empty list.
std::expected<std::vector<std::string>, std::string> arg_string_list(const boost::json::object& args,
                                                                     std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(missing_key(command, key));
  if (!it->value().is_array())
    return std::unexpected(
        invalid_args(command, key, fmt::format("invalid type: {}, expected a sequence", kind_of(it->value()))));
  std::vector<std::string> out;
  out.reserve(it->value().get_array().size());
  for (const auto& v : it->value().get_array()) {
    if (!v.is_string())
      return std::unexpected(
          invalid_args(command, key, fmt::format("invalid type: {}, expected a string", kind_of(v))));
    out.emplace_back(v.get_string());
  }
  return out;
}

// Absent and null both give an empty optional. Unsigned JSON integers are refused as an invalid
// value, which is a different text from the invalid-type error for doubles such as 1.0, strings,
// booleans, arrays and objects.
std::expected<std::optional<std::int64_t>, std::string> arg_opt_i64(const boost::json::object& args,
                                                                    std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->value().is_null()) return std::optional<std::int64_t>{};
  const auto& v = it->value();
  if (v.is_int64()) return std::optional<std::int64_t>(v.get_int64());
  if (v.is_uint64())
    return std::unexpected(invalid_args(command, key, fmt::format("invalid value: {}, expected i64", kind_of(v))));
  return std::unexpected(invalid_args(command, key, fmt::format("invalid type: {}, expected i64", kind_of(v))));
}

}  // namespace harbolite::commands

#pragma once
// Argument decoding shared by every command: the framework-style error texts.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "server/config.hpp"

namespace harbolite::commands {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The settings record under "config".
std::expected<AppConfig, std::string> arg_config(const boost::json::object& args, std::string_view command);
std::expected<bool, std::string> arg_bool(const boost::json::object& args, std::string_view command,
                                          std::string_view key);
std::expected<std::string, std::string> arg_string(const boost::json::object& args, std::string_view command,
                                                   std::string_view key);
std::expected<std::vector<std::string>, std::string> arg_string_list(const boost::json::object& args,
                                                                     std::string_view command, std::string_view key);
// Optional signed 64-bit integer: a missing key or null gives none.
std::expected<std::optional<std::int64_t>, std::string> arg_opt_i64(const boost::json::object& args,
                                                                    std::string_view command, std::string_view key);

}  // namespace harbolite::commands

#pragma once
// The commands that drive the LAN server.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/dispatch.hpp"
#include "commands/results.hpp"

namespace harbolite::commands {

// Task commands: awaited on the runtime.
boost::asio::awaitable<std::expected<ServerStatus, std::string>> start_server_cmd(CommandContext& ctx, AppConfig cfg);
boost::asio::awaitable<Null> stop_server_cmd(CommandContext& ctx);
// Inline commands.
ServerStatus get_server_status(CommandContext& ctx);
std::expected<AuthRefreshResult, std::string> refresh_server_auth(CommandContext& ctx, AppConfig cfg);

}  // namespace harbolite::commands

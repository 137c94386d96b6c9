#pragma once
#include "commands/dispatch.hpp"

namespace harbolite::commands {

// Task commands: answered from the runtime when the body completes.
void start_server_cmd(CommandContext& ctx, Invoke inv);
void stop_server_cmd(CommandContext& ctx, Invoke inv);
// Inline commands.
void get_server_status_cmd(CommandContext& ctx, Invoke inv);
void refresh_server_auth_cmd(CommandContext& ctx, Invoke inv);

}  // namespace harbolite::commands

#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include "commands/server_commands.hpp"

namespace harbolite::commands {
namespace {

using Body = void (*)(CommandContext&, Invoke);

struct Command {
  std::string_view name;
  Body body;  // null: not available in this build yet
};

// Names are compared in this order, byte for byte.
constexpr Command kCommands[] = {
    {"get_network_interfaces", nullptr},
    {"start_server", start_server_cmd},
    {"stop_server", stop_server_cmd},
    {"get_server_status", get_server_status_cmd},
    {"set_auto_start", nullptr},
    {"is_launched_by_autostart", nullptr},
    {"update_tray_status", nullptr},
    {"show_main_window", nullptr},
    {"quit_app", nullptr},
    {"refresh_server_auth", refresh_server_auth_cmd},
    {"share_clipboard", nullptr},
    {"share_local_files", nullptr},
    {"reveal_shared_file", nullptr},
    {"cleanup_orphans", nullptr},
    {"repair_firewall_rule", nullptr},
    {"list_audit_logs", nullptr},
    {"clear_audit_logs", nullptr},
};

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

bool dispatch_command(CommandContext& ctx, Invoke inv) {
  for (const auto& c : kCommands) {
    if (c.name != inv.name) continue;
    if (!c.body) return false;
    c.body(ctx, std::move(inv));
    return true;
  }
  return false;
}

}  // namespace harbolite::commands

#pragma once
// The host's utilities: adapters, autostart, tray texts, window and exit,
// the firewall repair and the access log.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/results.hpp"
#include "server/records.hpp"

namespace harbolite::commands {

inline constexpr std::uint16_t kDefaultPort = 18888;

// Every address of every adapter, loopback and link-local included, adapter by
// adapter in the system's order. A failure is logged and gives an empty list.
std::vector<NetworkInterface> get_network_interfaces(CommandContext& ctx);
std::expected<Null, std::string> set_auto_start(CommandContext& ctx, bool enabled);
bool is_launched_by_autostart(CommandContext& ctx);
Null update_tray_status(CommandContext& ctx, bool running, std::string share_url);
std::expected<Null, std::string> show_main_window(CommandContext& ctx);
Null quit_app(CommandContext& ctx);
std::expected<FirewallRepairResult, std::string> repair_firewall_rule(CommandContext& ctx);
std::expected<std::vector<AuditLog>, std::string> list_audit_logs(CommandContext& ctx,
                                                                  std::optional<std::int64_t> limit,
                                                                  std::optional<std::int64_t> offset);
std::expected<Null, std::string> clear_audit_logs(CommandContext& ctx);

// The tray texts for a status; the URL is shown whole up to 40 characters,
// else as its first 20, "..." and its last 20.
TrayStatus tray_status_for(bool running, std::string share_url);

}  // namespace harbolite::commands

/*
 * Implements the host-level commands: network adapters, autostart, tray texts, the window,
 * quitting, the firewall repair and the access log. Commands that need the desktop shell do
 * nothing and succeed when ctx.desktop is null. Commands that touch the running server take the
 * slot's mutex before reading slot.handle, and the audit commands answer kNotRunning when there is
 * no server. tray_status_for builds the tray texts on its own and is given to the shell through
 * update_tray_status.
 */
#include "commands/host_commands.hpp"

#include <algorithm>
#include <utility>

#include "commands/chars.hpp"
#include "commands/runner.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "server/firewall.hpp"

namespace harbolite::commands {

namespace {

constexpr std::size_t kUrlShownWhole = 40;
constexpr std::size_t kUrlEndChars = 20;
constexpr std::int64_t kAuditDefaultLimit = 200;
constexpr std::int64_t kAuditMaxLimit = 500;

// Counts scalar values, so a cut never splits a multi-byte character; a 50-character URL becomes
// 20 + "..." + 20, 43 characters.
std::string shown_url(std::string_view url) {
  if (char_count(url) <= kUrlShownWhole) return std::string(url);
  std::string out(first_chars(url, kUrlEndChars));
  out += "...";
  out += last_chars(url, kUrlEndChars);
  return out;
}

}  // namespace

// On failure the page gets the same empty list as a machine with no adapters; only the log tells
// the two apart.
std::vector<NetworkInterface> get_network_interfaces(CommandContext&) {
  auto listed = platform::list_adapter_addresses();
  if (!listed) {
    log::warn(log::target::net, "failed to list network interfaces: {}", listed.error());
    return {};
  }
  return std::move(*listed);
}

// Disabling needs no executable path; enabling registers the path self_exe reports.
std::expected<Null, std::string> set_auto_start(CommandContext&, bool enabled) {
  if (!enabled) {
    if (auto r = platform::autostart_disable(); !r) return std::unexpected(std::move(r.error()));
    return Null{};
  }
  auto exe = platform::self_exe();
  if (!exe) return std::unexpected(std::move(exe.error()));
  if (auto r = platform::autostart_enable(*exe); !r) return std::unexpected(std::move(r.error()));
  return Null{};
}

// True only when some process argument equals the autostart flag exactly.
bool is_launched_by_autostart(CommandContext& ctx) {
  return std::ranges::find(ctx.process_args, platform::kAutostartFlag) != ctx.process_args.end();
}

// While running with an empty URL, the open item keeps its plain label and is disabled.
TrayStatus tray_status_for(bool running, std::string share_url) {
  TrayStatus t;
  if (running) {
    t.status_text = "● 正在分享";
    t.open_text = share_url.empty() ? std::string("打开分享页") : "打开分享页 (" + shown_url(share_url) + ")";
    t.open_enabled = !share_url.empty();
    t.tooltip = "Harbolite - 正在分享";
  } else {
    t.status_text = "○ 服务已停止";
    t.open_text = "打开分享页";
    t.open_enabled = false;
    t.tooltip = "Harbolite - 未开启";
  }
  // The full URL is stored even when the label shows it shortened.
  t.share_url = std::move(share_url);
  return t;
}

Null update_tray_status(CommandContext& ctx, bool running, std::string share_url) {
  // No window means no tray: nothing to change.
  if (ctx.desktop) (void)ctx.desktop->update_tray(tray_status_for(running, std::move(share_url)));
  return {};
}

std::expected<Null, std::string> show_main_window(CommandContext& ctx) {
  if (ctx.desktop) {
    if (auto r = ctx.desktop->show_main_window(); !r) return std::unexpected(std::move(r.error()));
  }
  return Null{};
}

// A window takes precedence over ctx.quit; with neither, the command just answers null.
Null quit_app(CommandContext& ctx) {
  if (ctx.desktop) {
    ctx.desktop->request_exit(0);
  } else if (ctx.quit) {
    ctx.quit();
  }
  return {};
}

// Uses the running server's port, else kDefaultPort; the lock is released before the repair
// starts.
std::expected<FirewallRepairResult, std::string> repair_firewall_rule(CommandContext& ctx) {
  std::uint16_t port = kDefaultPort;
  {
    std::lock_guard l(ctx.slot.mu);
    if (ctx.slot.handle) port = ctx.slot.handle->address.port();
  }
  auto requested = launch_firewall_repair(port);
  if (!requested) return std::unexpected(std::move(requested.error()));
  return FirewallRepairResult{*requested};
}

std::expected<std::vector<AuditLog>, std::string> list_audit_logs(CommandContext& ctx,
                                                                  std::optional<std::int64_t> limit,
                                                                  std::optional<std::int64_t> offset) {
  // Limit 0 becomes 1, 1000 becomes 500, and an absent limit becomes 200; an absent or negative
  // offset becomes 0.
  std::int64_t lim = limit ? std::clamp<std::int64_t>(*limit, 1, kAuditMaxLimit) : kAuditDefaultLimit;
  std::int64_t off = offset && *offset >= 1 ? *offset : 0;
  // The slot stays locked through the query, as a stop must not close the database under it.
  std::lock_guard l(ctx.slot.mu);
  if (!ctx.slot.handle) return std::unexpected(std::string(kNotRunning));
  return ctx.slot.handle->state->registry()->list_audit(lim, off);
}

// Held through the clear for the same reason as list_audit_logs.
std::expected<Null, std::string> clear_audit_logs(CommandContext& ctx) {
  std::lock_guard l(ctx.slot.mu);
  if (!ctx.slot.handle) return std::unexpected(std::string(kNotRunning));
  ctx.slot.handle->state->registry()->clear_audit();
  return Null{};
}

}  // namespace harbolite::commands

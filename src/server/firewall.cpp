/*
 * Checks for the host firewall rule that lets LAN peers reach the server port, and asks for it to
 * be added, logging each outcome. Both the check and the repair take the rule's name from
 * firewall_rule_name, so they ask about the same rule. The platform layer does the asking, and a
 * process-wide flag limits the start-up probe to one run.
 */
#include "server/firewall.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace harbolite {

namespace {

// Set by the first firewall_probe_once call and never cleared afterwards.
std::atomic<bool> g_probed{false};

void log_no_firewall(std::uint16_t port) {
  log::info(log::target::firewall, "no active host firewall: port {} needs no rule", port);
}

}  // namespace

std::string firewall_rule_name(std::uint16_t port) { return fmt::format("Harbolite-{}", port); }

void check_firewall_rule(std::uint16_t port) {
  const std::string rule = firewall_rule_name(port);
  auto probe = platform::probe_firewall_rule(rule, port);
  // A failed probe is only logged: the caller gets no error back.
  if (!probe) {
    log::warn(log::target::firewall, "firewall check failed: {}", probe.error());
    return;
  }
  switch (*probe) {
    case platform::FirewallRule::exists: log::info(log::target::firewall, "firewall rule `{}` exists", rule); break;
    case platform::FirewallRule::missing:
      log::warn(log::target::firewall,
                "firewall rule `{}` missing. LAN peers may not reach this port. You can click 'Repair firewall "
                "rule' in Settings to add it (requires {}).",
                rule, platform::kElevationPrompt);
      break;
    case platform::FirewallRule::no_firewall: log_no_firewall(port); break;
  }
}

bool firewall_probe_once(std::uint16_t port) {
  if (g_probed.exchange(true)) return false;
  check_firewall_rule(port);
  return true;
}

std::expected<bool, std::string> launch_firewall_repair(std::uint16_t port) {
  auto requested = platform::request_firewall_rule(firewall_rule_name(port), port);
  if (!requested) return std::unexpected(std::move(requested.error()));
  // False from the platform means no active firewall and nothing launched; this is logged and
  // false is passed on.
  if (!*requested) log_no_firewall(port);
  return *requested;
}

}  // namespace harbolite

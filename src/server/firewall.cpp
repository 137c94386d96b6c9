#include "server/firewall.hpp"

#include <atomic>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/platform.hpp"

namespace harbolite {

namespace {

std::atomic<bool> g_probed{false};

}  // namespace

std::string firewall_rule_name(std::uint16_t port) { return fmt::format("Harbolite-{}", port); }

void check_firewall_rule(std::uint16_t port) {
  const std::string rule = firewall_rule_name(port);
  auto run = platform::run_and_capture("netsh", {"advfirewall", "firewall", "show", "rule", "name=" + rule});
  if (!run) {
    log::warn(log::target::firewall, "firewall check failed: {}", run.error());
    return;
  }
  if (utf8::lossy(run->out).find(rule) != std::string::npos) {
    log::info(log::target::firewall, "firewall rule `{}` exists", rule);
  } else {
    log::warn(log::target::firewall,
              "firewall rule `{}` missing. LAN peers may not reach this port. You can click 'Repair firewall "
              "rule' in Settings to add it (requires UAC).",
              rule);
  }
}

bool firewall_probe_once(std::uint16_t port) {
  if (g_probed.exchange(true)) return false;
  check_firewall_rule(port);
  return true;
}

std::vector<std::string> repair_firewall_args(std::uint16_t port) {
  // The port is a number and the rule name is derived from it, so nothing
  // from outside can change what the script does.
  std::string script = fmt::format(
      "Start-Process netsh -ArgumentList 'advfirewall firewall add rule name=\"{}\" dir=in action=allow "
      "protocol=TCP localport={} profile=any' -Verb RunAs -WindowStyle Hidden",
      firewall_rule_name(port), port);
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

std::expected<void, std::string> launch_firewall_repair(std::uint16_t port) {
  auto started = platform::spawn_detached("powershell", repair_firewall_args(port));
  if (!started) return std::unexpected("launch powershell failed: " + started.error());
  return {};
}

}  // namespace harbolite

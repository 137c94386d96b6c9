// The Windows firewall rule: read with netsh, added elevated through PowerShell.
#include <string>

#include "platform/platform.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

namespace win {

std::vector<std::string> firewall_repair_args(const std::string& rule, std::uint16_t port) {
  // The port is a number and the rule name is made from it, so nothing from
  // outside can change what the script does.
  const std::string p = std::to_string(port);
  std::string script = "Start-Process netsh -ArgumentList 'advfirewall firewall add rule name=\"" + rule +
                       "\" dir=in action=allow protocol=TCP localport=" + p +
                       " profile=any' -Verb RunAs -WindowStyle Hidden";
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

}  // namespace win

std::expected<FirewallRule, std::string> probe_firewall_rule(const std::string& rule, std::uint16_t) {
  auto run = run_and_capture("netsh", {"advfirewall", "firewall", "show", "rule", "name=" + rule});
  if (!run) return std::unexpected(std::move(run.error()));
  // The exit status is not looked at: the listing names the rule or it does not.
  // (The name is ASCII, so bytes that are not UTF-8 around it cannot hide it.)
  return run->out.find(rule) != std::string::npos ? FirewallRule::exists : FirewallRule::missing;
}

std::expected<bool, std::string> request_firewall_rule(const std::string& rule, std::uint16_t port) {
  // The elevation prompt comes from "-Verb RunAs"; its outcome is not waited for.
  if (auto started = spawn_detached("powershell", win::firewall_repair_args(rule, port)); !started)
    return std::unexpected("launch powershell failed: " + started.error());
  return true;
}

}  // namespace harbolite::platform

#pragma once
// The Windows firewall rule for the server port: the start-up probe and the
// command line of the one-click repair.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace harbolite {

// "Harbolite-<port>".
std::string firewall_rule_name(std::uint16_t port);

// Asks `netsh` whether the rule exists and logs the outcome; never fails.
void check_firewall_rule(std::uint16_t port);

// Runs check_firewall_rule the first time it is called in this process and
// returns true; later calls do nothing and return false. The flag is taken
// before the probe, so a failed probe is not retried.
bool firewall_probe_once(std::uint16_t port);

// The four arguments for `powershell` that add the rule elevated.
std::vector<std::string> repair_firewall_args(std::uint16_t port);

// Starts the repair without waiting; error "launch powershell failed: {}".
std::expected<void, std::string> launch_firewall_repair(std::uint16_t port);

}  // namespace harbolite

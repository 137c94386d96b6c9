#pragma once
// The host firewall's rule for the server port: the start-up probe and the
// one-click repair (the platform asks the firewall; this logs and names).
#include <cstdint>
#include <expected>
#include <string>

namespace harbolite {

// "Harbolite-<port>".
std::string firewall_rule_name(std::uint16_t port);

// Asks the host firewall whether the rule exists and logs the outcome; never fails.
void check_firewall_rule(std::uint16_t port);

// Runs check_firewall_rule the first time it is called in this process and
// returns true; later calls do nothing and return false. The flag is taken
// before the probe, so a failed probe is not retried.
bool firewall_probe_once(std::uint16_t port);

// Starts adding the rule behind the elevation prompt without waiting: true. With
// no active firewall only says so in the log: false. The error names the
// program that could not be started.
std::expected<bool, std::string> launch_firewall_repair(std::uint16_t port);

}  // namespace harbolite

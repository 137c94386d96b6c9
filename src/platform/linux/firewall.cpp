// The host firewall on Linux: firewalld when its daemon runs, else ufw when it
// is enabled; without either nothing filters the port. Adding the rule goes
// through polkit's pkexec, the desktop's elevation prompt.
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/platform.hpp"

namespace harbolite::platform {

namespace {

enum class Active { firewalld, ufw, ufw_unknown, none };

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// What a program said when it failed: its error stream, else its output, else its status.
std::string complaint(const ProcessOutput& out) {
  std::string_view said = trimmed(out.err);
  if (said.empty()) said = trimmed(out.out);
  if (said.empty()) return fmt::format("exit status {}", out.exit_status);
  return utf8::lossy(said);
}

bool firewalld_running() {
  // "running" on stdout while the daemon runs; "not running" and a failure otherwise.
  auto state = run_and_capture("firewall-cmd", {"--state"});
  return state && state->exit_status == 0 && trimmed(state->out) == "running";
}

struct UfwStatus {
  Active active = Active::none;
  std::string listing;  // the rules, when active
  std::string error;    // why the status could not be read (ufw_unknown)
};

UfwStatus ufw_status() {
  UfwStatus s;
  auto out = run_and_capture("ufw", {"status"});
  if (!out) return s;  // not installed
  std::string text = utf8::lossy(out->out);
  if (out->exit_status == 0 && text.find("Status: inactive") != std::string::npos) return s;
  if (out->exit_status == 0 && text.find("Status: active") != std::string::npos) {
    s.active = Active::ufw;
    s.listing = std::move(text);
    return s;
  }
  // Reading the status needs root: a desktop user gets refused here.
  s.active = Active::ufw_unknown;
  s.error = "ufw status: " + complaint(*out);
  return s;
}

// A ufw rule carries its name as its comment: "8080/tcp  ALLOW  Anywhere  # Harbolite-8080".
bool ufw_lists_rule(std::string_view listing, std::string_view rule) {
  const std::string tail = "# " + std::string(rule);
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = trimmed(listing.substr(0, nl));
    if (line.ends_with(tail)) {
      auto before = line.substr(0, line.size() - tail.size());
      if (before.empty() || before.back() == ' ') return true;
    }
    if (nl == std::string_view::npos) break;
    listing.remove_prefix(nl + 1);
  }
  return false;
}

std::string tcp_port(std::uint16_t port) { return fmt::format("{}/tcp", port); }

}  // namespace

std::expected<FirewallRule, std::string> probe_firewall_rule(const std::string& rule, std::uint16_t port) {
  if (firewalld_running()) {
    // firewalld keeps ports, not named rules: the port open in the default zone is the rule.
    auto q = run_and_capture("firewall-cmd", {"--query-port=" + tcp_port(port)});
    if (!q) return std::unexpected("firewall-cmd: " + q.error());
    std::string_view said = trimmed(q->out);
    if (said == "yes") return FirewallRule::exists;
    if (said == "no") return FirewallRule::missing;
    return std::unexpected("firewall-cmd --query-port: " + complaint(*q));
  }
  UfwStatus ufw = ufw_status();
  switch (ufw.active) {
    case Active::ufw: return ufw_lists_rule(ufw.listing, rule) ? FirewallRule::exists : FirewallRule::missing;
    case Active::ufw_unknown: return std::unexpected(std::move(ufw.error));
    default: return FirewallRule::no_firewall;
  }
}

std::expected<bool, std::string> request_firewall_rule(const std::string& rule, std::uint16_t port) {
  std::vector<std::string> args;
  if (firewalld_running()) {
    // The running configuration opens the port now, the permanent one keeps it
    // across reloads and reboots: two calls, under one password prompt. Only
    // the port number goes into the shell's text.
    const std::string add = "--add-port=" + tcp_port(port);
    args = {"sh", "-c", "firewall-cmd " + add + "; firewall-cmd --permanent " + add};
  } else {
    // A ufw whose status this user may not read is asked all the same: the
    // rule is harmless while ufw is off, and needed once it is on.
    UfwStatus ufw = ufw_status();
    if (ufw.active == Active::none) return false;
    args = {"ufw", "allow", tcp_port(port), "comment", rule};
  }
  if (auto started = spawn_detached("pkexec", args); !started)
    return std::unexpected("launch pkexec failed: " + started.error());
  return true;
}

}  // namespace harbolite::platform

#pragma once
// The desktop command dispatcher: one entry for every page command, by name.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "commands/desktop_services.hpp"
#include "server/state.hpp"

namespace harbolite::commands {

// Success: the result's JSON text ("null" for none). Failure: the message.
using Answer = std::expected<std::string, std::string>;
using Responder = std::function<void(Answer)>;

struct Invoke {
  std::string name;
  boost::json::object args;
  Responder respond;  // called exactly once, possibly from another thread
};

// What the commands reach besides their arguments.
struct CommandContext {
  CommandContext(ServerSlot& s, std::vector<std::string> args = {}, DesktopServices* d = nullptr)
      : slot(s), process_args(std::move(args)), desktop(d) {}

  ServerSlot& slot;
  std::vector<std::string> process_args;
  // The window's services; null in the headless host.
  DesktopServices* desktop = nullptr;
  // How quit_app ends a host without a window (the headless host: after the
  // answer is out, stop a running server and exit 0). Unset: nothing to end.
  std::function<void()> quit;
};

// True when `name` is a command (the call is then answered, now or later);
// false leaves the answer to the caller's command-not-found error.
bool dispatch_command(CommandContext& ctx, Invoke inv);

std::string command_not_found(std::string_view name);

}  // namespace harbolite::commands

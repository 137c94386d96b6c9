/*
 * Finds a page command by name in a fixed table and hands the call to that command's body. Most
 * bodies are runner instantiations that decode the arguments, run the command and answer through
 * Invoke::respond. share_clipboard is the one hand-written body: it reads the clipboard on the
 * calling thread and may move the image encoding to another thread. When no name matches,
 * dispatch_command returns false and the caller answers with command_not_found.
 */
#include "commands/dispatch.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "commands/host_commands.hpp"
#include "commands/runner.hpp"
#include "commands/server_commands.hpp"
#include "commands/share_commands.hpp"

namespace harbolite::commands {
namespace {

using Body = void (*)(CommandContext&, Invoke);

// The clipboard is read on the calling thread (GTK's, in the window); an
// image's encoding runs on the blocking pool, so the window keeps answering.
void share_clipboard_off_thread(CommandContext& ctx, Invoke inv) {
  // Either the answer is already settled here (no running server, or the text path has run), or
  // state and image are kept for encoding.
  auto take = take_clipboard(ctx);
  // Nothing is posted when the answer is already known; it is sent on this thread.
  if (take.answer) return inv.respond(encode_answer(*take.answer));
  // Only the responder leaves the Invoke; the pool thread answers, which Invoke's contract allows.
  boost::asio::post(runtime::blocking_pool(), [take = std::move(take), respond = std::move(inv.respond)] {
    respond(encode_answer(share_clipboard_image(*take.state, take.image)));
  });
}

// One table row: the page's command name and the function that takes the call.
struct Command {
  std::string_view name;
  Body body;
};

// Names are compared in this order, byte for byte; keys are decoded left to right.
constexpr Command kCommands[] = {
    {"get_network_interfaces", run_inline<get_network_interfaces>},
    {"start_server", run_task<start_server_cmd, Config>},
    {"stop_server", run_task<stop_server_cmd>},
    {"get_server_status", run_inline<get_server_status>},
    {"set_auto_start", run_inline<set_auto_start, Bool<"enabled">>},
    {"is_launched_by_autostart", run_inline<is_launched_by_autostart>},
    {"update_tray_status", run_inline<update_tray_status, Bool<"running">, Str<"shareUrl">>},
    {"show_main_window", run_inline<show_main_window>},
    {"quit_app", run_inline<quit_app>},
    {"refresh_server_auth", run_inline<refresh_server_auth, Config>},
    {"share_clipboard", share_clipboard_off_thread},
    {"share_local_files", run_inline<share_local_files, StrList<"paths">>},
    {"reveal_shared_file", run_inline<reveal_shared_file, Str<"id">>},
    {"cleanup_orphans", run_inline<cleanup_orphans, Bool<"dryRun">>},
    {"repair_firewall_rule", run_inline<repair_firewall_rule>},
    {"list_audit_logs", run_inline<list_audit_logs, OptI64<"limit">, OptI64<"offset">>},
    {"clear_audit_logs", run_inline<clear_audit_logs>},
};

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

// A linear scan in which the first matching name wins; inv moves into the body, which then owns
// the single call to respond.
bool dispatch_command(CommandContext& ctx, Invoke inv) {
  for (const auto& c : kCommands) {
    if (c.name != inv.name) continue;
    c.body(ctx, std::move(inv));
    return true;
  }
  // No body ran, so respond was never called, and the caller must answer.
  return false;
}

}  // namespace harbolite::commands

/*
 * Drives the LAN server held in the ServerSlot. Start and stop are coroutines dispatched through
 * run_task on the runtime. Status and auth refresh run inline and hold the slot's mutex while they
 * read the handle.
 */
#include "commands/server_commands.hpp"

#include "commands/runner.hpp"
#include "server/auth.hpp"
#include "server/lifecycle/server.hpp"

namespace harbolite::commands {

// start_server runs without any await here; the coroutine shape only lets the command go through
// run_task.
boost::asio::awaitable<std::expected<ServerStatus, std::string>> start_server_cmd(CommandContext& ctx, AppConfig cfg) {
  co_return start_server(ctx.slot, std::move(cfg));
}

// Always answers null once the stop has completed.
boost::asio::awaitable<Null> stop_server_cmd(CommandContext& ctx) {
  co_await stop_server(ctx.slot);
  co_return Null{};
}

ServerStatus get_server_status(CommandContext& ctx) {
  std::lock_guard l(ctx.slot.mu);
  // With no server the answer is a default ServerStatus, not an error.
  return ctx.slot.handle ? status_of(*ctx.slot.handle) : ServerStatus{};
}

std::expected<AuthRefreshResult, std::string> refresh_server_auth(CommandContext& ctx, AppConfig cfg) {
  // Held through the re-hash so a concurrent stop or start waits for it.
  std::lock_guard l(ctx.slot.mu);
  if (!ctx.slot.handle) return std::unexpected(std::string(kNotRunning));
  auto& state = *ctx.slot.handle->state;
  bool rotated = state.reload_auth(std::move(cfg));
  // password_required is read after the reload, so it reflects the new config.
  return AuthRefreshResult{rotated, state.password_required()};
}

}  // namespace harbolite::commands

#include "commands/server_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/args.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "server/auth.hpp"
#include "server/server.hpp"

namespace harbolite::commands {

namespace asio = boost::asio;

void start_server_cmd(CommandContext& ctx, Invoke inv) {
  asio::co_spawn(
      runtime::io(),
      [&slot = ctx.slot, inv = std::move(inv)]() mutable -> asio::awaitable<void> {
        auto cfg = arg_config(inv.args, inv.name, inv.args_text);
        if (!cfg) {
          inv.respond(std::unexpected(std::move(cfg.error())));
          co_return;
        }
        auto status = start_server(slot, std::move(*cfg));
        if (!status) {
          inv.respond(std::unexpected(std::move(status.error())));
          co_return;
        }
        inv.respond(encode_server_status(*status));
      },
      asio::detached);
}

void stop_server_cmd(CommandContext& ctx, Invoke inv) {
  asio::co_spawn(
      runtime::io(),
      [&slot = ctx.slot, inv = std::move(inv)]() mutable -> asio::awaitable<void> {
        co_await stop_server(slot);
        inv.respond(std::string("null"));
      },
      asio::detached);
}

void get_server_status_cmd(CommandContext& ctx, Invoke inv) {
  ServerStatus s;
  {
    std::lock_guard l(ctx.slot.mu);
    if (ctx.slot.handle) s = status_of(*ctx.slot.handle);
  }
  inv.respond(encode_server_status(s));
}

void refresh_server_auth_cmd(CommandContext& ctx, Invoke inv) {
  auto cfg = arg_config(inv.args, inv.name, inv.args_text);
  if (!cfg) return inv.respond(std::unexpected(std::move(cfg.error())));
  bool rotated, required;
  {
    // Held through the re-hash so a concurrent stop or start waits for it.
    std::lock_guard l(ctx.slot.mu);
    if (!ctx.slot.handle) return inv.respond(std::unexpected(std::string("服务未运行")));
    auto& state = *ctx.slot.handle->state;
    rotated = reload_auth(state, std::move(*cfg));
    required = state.password_required();
  }
  std::string out = "{";
  json::append_key(out, "rotated");
  json::append_bool(out, rotated);
  out += ',';
  json::append_key(out, "passwordRequired");
  json::append_bool(out, required);
  out += '}';
  inv.respond(std::move(out));
}

}  // namespace harbolite::commands

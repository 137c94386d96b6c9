/*
 * Starts and stops the one server instance held in a ServerSlot. start_server checks that the slot
 * is free and builds a shared ServerState from the settings and the registry. It then wires a
 * Router from a fixed route table whose handlers all capture that state, binds and starts the
 * listener, and stores a handle carrying a shutdown sender into the slot. stop_server takes the
 * handle out, fires the shutdown and awaits the listener's join. The slot's mutex is held only for
 * the check and the swaps, never while binding or waiting.
 */
#include "server/lifecycle/server.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "http/listener.hpp"
#include "platform/ids.hpp"
#include "platform/platform.hpp"
#include "server/auth.hpp"
#include "server/firewall.hpp"
#include "server/routes/handlers.hpp"

namespace harbolite {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

using Fn = http::awaitable<http::Response> (*)(ServerState&, http::Request&);

// The lambda holds its own copy of the shared_ptr, so every route keeps the state alive for as
// long as the router keeps the handler.
http::Handler bind_handler(const std::shared_ptr<ServerState>& state, Fn fn) {
  return [state, fn](http::Request& req) { return fn(*state, req); };
}

}  // namespace

std::shared_ptr<http::Router> build_router(std::shared_ptr<ServerState> state) {
  using http::Group;
  using http::Method;
  struct Row {
    Method method;
    const char* path;
    Group group;
    Fn fn;
    std::size_t limit;
  };
  constexpr std::size_t dflt = http::kDefaultBodyLimit;
  // The route table: the one place that maps paths to handlers.
  const Row table[] = {
      {Method::get, "/api/info", Group::public_, routes::server_info, dflt},
      {Method::get, "/api/ping", Group::public_, routes::ping, dflt},
      {Method::post, "/api/login", Group::public_, routes::login, dflt},
      {Method::get, "/api/list", Group::protected_, routes::list_shared, dflt},
      {Method::post, "/api/upload", Group::protected_, routes::upload_multipart, kUploadBodyLimit},
      {Method::get, "/api/file/:id", Group::protected_, routes::download_file, dflt},
      {Method::delete_, "/api/file/:id", Group::protected_, routes::delete_file, dflt},
      {Method::post, "/api/text", Group::protected_, routes::post_text, dflt},
      {Method::delete_, "/api/text/:id", Group::protected_, routes::delete_text, dflt},
      {Method::post, "/api/upload/init", Group::protected_, routes::init_upload, dflt},
      {Method::get, "/api/upload/:id", Group::protected_, routes::upload_status, dflt},
      {Method::delete_, "/api/upload/:id", Group::protected_, routes::cancel_upload, dflt},
      {Method::post, "/api/upload/:id/chunk/:index", Group::protected_, routes::upload_chunk, kChunkBodyLimit},
      {Method::post, "/api/upload/:id/complete", Group::protected_, routes::complete_upload, dflt},
      {Method::get, "/api/sync", Group::protected_, routes::sync_upgrade, dflt},
  };
  auto router = std::make_shared<http::Router>();
  // Each row becomes one route with its own body limit; only the whole-upload and chunk routes
  // take the larger limits.
  for (const auto& r : table) router->add({r.method, r.path, r.group, bind_handler(state, r.fn), r.limit});
  router->set_fallback(bind_handler(state, routes::web_ui_fallback));
  // The auth check reads the same shared state as the handlers; the router decides which groups it
  // applies to.
  router->set_auth([state](const http::Request& req) { return routes::auth_middleware(*state, req); });
  return router;
}

std::expected<ServerStatus, std::string> start_server(ServerSlot& slot, AppConfig cfg, const ServerOptions& options) {
  {
    std::lock_guard l(slot.mu);
    // The lock is released between this check and the store below, so a start racing this one
    // still reaches the swap at the end, which takes over whatever handle is there by then.
    if (slot.handle) return std::unexpected(std::string("服务已在运行"));
  }
  std::optional<std::filesystem::path> db_path;
  // Without an app data directory db_path stays empty, and Registry::open is given nullopt.
  if (auto dir = platform::app_data_dir()) db_path = *dir / "harbolite.db";

  tcp::endpoint listen = cfg.bind_ipv6 ? tcp::endpoint(asio::ip::address_v6::any(), cfg.port)
                                       : tcp::endpoint(asio::ip::address_v4::any(), cfg.port);
  firewall_probe_once(cfg.port);

  // cfg is moved into the state here; from this point settings are read only through the state.
  auto state = std::make_shared<ServerState>(std::move(cfg), Registry::open(db_path), options.sync);

  auto router = build_router(state);
  // Every LAN peer's connection holds a descriptor.
  platform::raise_open_file_limit();
  // On a bind failure nothing has been stored in the slot; the state and router built above are
  // dropped with this frame.
  auto bound = http::HttpListener::bind(listen, router, options.limits);
  if (!bound) return std::unexpected(fmt::format("启动失败: bind {} failed: {}", endpoint_text(listen), bound.error()));
  auto server = *bound;
  // Read back from the bound socket, so a configured port of 0 reports the port actually assigned.
  tcp::endpoint local = server->local_endpoint();
  server->start();

  ServerHandle handle;
  auto events = state->events();
  // The sender captures only the listener and the event hub, not the state, so firing it does not
  // keep the state alive.
  handle.shutdown = std::make_unique<ShutdownSender>([server, events] {
    log::info(log::target::server, "graceful shutdown signal received");
    server->shutdown();
    // Live-sync connections are no HTTP requests: end them so the state can go.
    events->close();
  });
  handle.owner_token = state->owner_token();
  handle.address = local;
  handle.listener = server;
  handle.state = state;
  // Taken before the handle is moved into the slot below.
  ServerStatus status = status_of(handle);

  std::optional<ServerHandle> replaced;
  {
    std::lock_guard l(slot.mu);
    replaced = std::move(slot.handle);
    slot.handle = std::move(handle);
  }
  return status;  // `replaced`, if any, stops gracefully as it goes
}

asio::awaitable<void> stop_server(ServerSlot& slot) {
  std::optional<ServerHandle> handle;
  {
    std::lock_guard l(slot.mu);
    // Moving out of an optional leaves it engaged, so the reset is what actually empties the slot.
    handle = std::move(slot.handle);
    slot.handle.reset();
  }
  // An empty slot means nothing to stop, so a second stop is a no-op.
  if (!handle) co_return;
  if (handle->shutdown) handle->shutdown->send();
  // The handle, and the state it holds, is released only after the listener has ended.
  if (handle->listener) co_await handle->listener->join();
}

}  // namespace harbolite

#pragma once
// The server's lifecycle: start (the body of the start_server command), the
// router with its route table, and the graceful stop.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/version.hpp"
#include "http/router.hpp"
#include "server/config.hpp"
#include "server/options.hpp"
#include "server/state.hpp"

namespace harbolite {

inline constexpr std::size_t kUploadBodyLimit = 109'051'904;  // 104 MiB
inline constexpr std::size_t kChunkBodyLimit = 17'825'792;    // 17 MiB

// Blocking; runs on a runtime worker. The error texts reach the page unchanged.
// The server keeps `options` for its whole run.
std::expected<ServerStatus, std::string> start_server(ServerSlot& slot, AppConfig cfg,
                                                      const ServerOptions& options = {});
// Takes the handle out, fires the shutdown and waits for the listener to end.
boost::asio::awaitable<void> stop_server(ServerSlot& slot);

std::shared_ptr<http::Router> build_router(std::shared_ptr<ServerState> state);

}  // namespace harbolite

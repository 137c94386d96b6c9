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
#include "server/uploads.hpp"

namespace harbolite {

// The bodies of the two upload routes: the largest part or chunk they take,
// and room for the multipart framing and the chunk's own envelope.
inline constexpr std::size_t kUploadBodyLimit = kMaxPartBytes + 4 * kMiB;
inline constexpr std::size_t kChunkBodyLimit = kMaxChunkWrite + kMiB;

// Blocking; runs on a runtime worker. The error texts reach the page unchanged.
// The server keeps `options` for its whole run.
std::expected<ServerStatus, std::string> start_server(ServerSlot& slot, AppConfig cfg,
                                                      const ServerOptions& options = {});
// Takes the handle out, fires the shutdown and waits for the listener to end.
boost::asio::awaitable<void> stop_server(ServerSlot& slot);

std::shared_ptr<http::Router> build_router(std::shared_ptr<ServerState> state);

}  // namespace harbolite

#pragma once
// One HTTP connection: requests read one after the other, each through the
// router, until the client closes, a limit passes or the server stops.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/connection_registry.hpp"
#include "server/http/router.hpp"

namespace harbolite::http {

// Runs on the socket's strand. `id` is the connection's entry in `registry`
// (made before the spawn, so a stop never misses it) with `watch` on the
// socket's executor; the entry is removed when the connection ends, a
// websocket it turned into included.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket sock, std::shared_ptr<SocketWatch> watch,
                                              std::uint64_t id, std::shared_ptr<const Router> router,
                                              std::shared_ptr<ConnectionRegistry> registry);

}  // namespace harbolite::http

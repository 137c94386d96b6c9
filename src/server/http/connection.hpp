#pragma once
// One HTTP connection: requests read one after the other, each through the
// router, until the client closes, a limit passes or the server stops.
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/connection_registry.hpp"
#include "server/http/router.hpp"

namespace harbolite::http {

// Takes over `sock`, whose executor is `loop` (a one-thread context): the
// connection is in `registry` when this returns, so a stop never misses it,
// and leaves it when it ends, a websocket it turned into included.
void start_connection(boost::asio::io_context& loop, boost::asio::ip::tcp::socket sock,
                      std::shared_ptr<const Router> router, std::shared_ptr<ConnectionRegistry> registry);

}  // namespace harbolite::http

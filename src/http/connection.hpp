#pragma once
// One HTTP connection: requests read one after the other, each through the
// router, until the client closes, a limit passes or the server stops.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/connection_registry.hpp"
#include "http/limits.hpp"
#include "http/router.hpp"

namespace harbolite::http {

// What every connection of one listener serves and reports to, and the
// limits it waits for its peer under.
struct ConnectionHome {
  std::shared_ptr<const Router> router;
  std::shared_ptr<ConnectionRegistry> registry;
  ConnectionLimits limits;
};

// Takes over `sock` from `peer`, whose executor runs on one thread: the
// connection is in the registry when this returns, so a stop never misses it,
// and leaves it when it ends, a websocket it turned into included.
void start_connection(boost::asio::ip::tcp::socket sock, std::shared_ptr<const ConnectionHome> home,
                      const boost::asio::ip::address& peer);

}  // namespace harbolite::http

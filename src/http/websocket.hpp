#pragma once
// The websocket adapter: takes over an HTTP connection whose handler accepted
// the upgrade, answers the handshake and runs the handler on it.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/limits.hpp"
#include "http/socket_watch.hpp"
#include "http/types.hpp"

namespace harbolite::http {

// Answers 101 to `request` on `sock` and runs `handler` until it ends. The
// watch follows the socket into the websocket: the handshake is bounded by the
// write limit of `limits`, every later write by its sync write limit, and the
// stop's grace period shuts it like any connection.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket sock, std::shared_ptr<SocketWatch> watch,
                                           const boost::beast::http::request<boost::beast::http::buffer_body>& request,
                                           UpgradeHandler handler, const ConnectionLimits& limits);

}  // namespace harbolite::http

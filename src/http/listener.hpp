#pragma once
// The HTTP listener: accepts connections on a bound socket and hands each to
// start_connection (http/connection.hpp) with the router, until a graceful stop.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/limits.hpp"
#include "http/router.hpp"

namespace harbolite::http {

class HttpListener {
 public:
  // Binds and listens (http::kListenBacklog); every connection waits for its peer
  // under `limits`. The error is the system's reason.
  static std::expected<std::shared_ptr<HttpListener>, std::string> bind(const boost::asio::ip::tcp::endpoint& ep,
                                                                        std::shared_ptr<const http::Router> router,
                                                                        const http::ConnectionLimits& limits);
  ~HttpListener();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Spawns the accept loop on the runtime.
  void start();
  // Stops accepting at once and closes idle connections; open requests get the
  // grace period to finish, then every socket still open is shut.
  void shutdown();
  // Completes when the accept loop and every connection have ended.
  boost::asio::awaitable<void> join();
  void join_blocking();

  struct Impl;

 private:
  HttpListener() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace harbolite::http

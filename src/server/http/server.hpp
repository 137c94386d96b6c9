#pragma once
// The HTTP server task: accepts connections on a bound listener and serves the
// router on each, one coroutine per connection, until a graceful shutdown.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.hpp"

namespace harbolite {

class ServerTask : public std::enable_shared_from_this<ServerTask> {
 public:
  // Binds and listens (backlog 128). The error is the system's reason.
  static std::expected<std::shared_ptr<ServerTask>, std::string> bind(const boost::asio::ip::tcp::endpoint& ep,
                                                                      std::shared_ptr<const http::Router> router);
  ~ServerTask();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Spawns the accept loop on the runtime (serve_http).
  void start();
  // Stop accepting; idle connections close, open requests finish first.
  void shutdown();
  // Completes when the accept loop and every HTTP connection have ended.
  boost::asio::awaitable<void> join();
  void join_blocking();

  struct Impl;

 private:
  ServerTask() = default;
  std::shared_ptr<Impl> impl_;
};

// The OS error text in the familiar "<message> (os error N)" form.
std::string os_error_text(int err);

}  // namespace harbolite

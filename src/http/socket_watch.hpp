#pragma once
// The one timed helper of a connection. Every wait for the peer (a header, a
// body byte, room to send, a websocket write) runs under its deadline; when the
// deadline passes, or the server stops and the grace period is over, the socket
// is shut and the wait ends with an error of that connection only.
//
// Touched only on the connection's loop (a one-thread context), like the
// socket it watches.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace harbolite::http {

class DeadlineQueue;

class SocketWatch {
 public:
  // `ex` runs on one thread: the deadlines of all its connections share one
  // queue and one timer instead of a timer each.
  explicit SocketWatch(const boost::asio::any_io_executor& ex);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // The socket being watched; null when the connection has ended.
  void attach(boost::asio::ip::tcp::socket* sock) { sock_ = sock; }

  // Waits until the socket is ready. timed_out when `limit` passed first,
  // shut_down when the socket was shut meanwhile.
  boost::asio::awaitable<boost::system::error_code> wait(boost::asio::ip::tcp::socket::wait_type what,
                                                         std::chrono::steady_clock::duration limit);

  // For operations that wait inside a library (the websocket's writes) or
  // outside a coroutine: shut the socket if `limit` passes before disarm().
  // disarm() tells whether it did.
  void arm(std::chrono::steady_clock::duration limit);
  bool disarm();

  // Shuts the socket now; every later wait fails at once.
  void shut();
  bool is_shut() const { return shut_; }

  // The loop the watch runs on (the same key for every watch of one loop), and
  // its executor: where the watch may be touched.
  const void* loop() const { return queue_; }
  boost::asio::any_io_executor executor() const;

 private:
  friend class DeadlineQueue;
  static constexpr std::uint32_t kUnqueued = ~std::uint32_t{0};

  DeadlineQueue* queue_;
  boost::asio::ip::tcp::socket* sock_ = nullptr;
  std::uint32_t slot_ = kUnqueued;  // place in the queue while armed
  bool expired_ = false;
  bool shut_ = false;

 public:
  // Waiting for a next request with nothing of it received: the stop closes
  // such a connection at once instead of after the grace period. (Last, with
  // the flags above: an idle connection is mostly this object.)
  bool idle = false;
};

inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Sends every byte of `data` on the non-blocking socket: each send goes out at
// once and the coroutine waits (each time under `limit`, the connection's
// write limit) only while the socket's buffer is full. Asio's send passes
// MSG_NOSIGNAL: a peer that went away is an error of this connection, never a
// signal.
boost::asio::awaitable<boost::system::error_code> send_all(SocketWatch& watch, boost::asio::ip::tcp::socket& sock,
                                                           std::span<const boost::asio::const_buffer> data,
                                                           std::chrono::steady_clock::duration limit);

}  // namespace harbolite::http

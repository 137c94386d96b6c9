#pragma once
// The listener's registry of its open connections: what the stop counts and
// waits for, and what it shuts when the grace period is over.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/socket_watch.hpp"

namespace harbolite::http {

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // A connection's place in the registry, kept inside the connection itself
  // (no allocation per connection): its watch, linked in place. The watch is
  // touched only on its loop.
  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& ex) : watch(ex) {}
    Entry* prev = nullptr;
    Entry* next = nullptr;
    SocketWatch watch;
  };

  // A task the stop waits for: the accept loop and every connection.
  void enter();
  void leave();

  // A connection (counted as a task while registered, a websocket too: the
  // stop closes live sync, and its sessions must be over before the stop
  // answers). The entry stays valid until remove().
  void add(Entry& e);
  void remove(Entry& e);

  bool stopping() const;
  // Marks the stop and shuts every connection that waits for a next request.
  // False when the stop had begun already.
  bool begin_stop();
  // Shuts every connection still open (the grace period is over).
  void shut_all();

  // Complete when every task has left.
  boost::asio::awaitable<void> join();
  void join_blocking();

 private:
  void post_shut(bool idle_only);
  void shut_on(const void* loop, bool idle_only);

  mutable std::mutex mu_;
  bool stopping_ = false;
  bool finished_ = false;
  std::size_t live_ = 0;
  Entry* head_ = nullptr;
  std::vector<std::function<void()>> joiners_;
  std::condition_variable done_cv_;
};

}  // namespace harbolite::http

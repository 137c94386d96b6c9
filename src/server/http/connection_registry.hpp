#pragma once
// The listener's registry of its open connections: what the stop counts and
// waits for, and what it shuts when the grace period is over.
#include <atomic>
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
  // Where a connection is, for the choice of who gives up a descriptor at
  // the limit: set on its loop, read by the accept loop.
  enum class Phase : std::uint8_t {
    header,  // waiting for (the rest of) a request header
    kept,    // answered, kept alive with nothing of a next request received
    busy,    // a request in flight, a websocket, or closing
  };

  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& ex) : watch(ex) {}
    Entry* prev = nullptr;
    Entry* next = nullptr;
    SocketWatch watch;
    std::atomic<Phase> phase{Phase::header};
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
  // Connections added so far: a change tells that the server was busy.
  std::uint64_t added() const { return added_.load(std::memory_order_relaxed); }
  // Marks the stop and shuts every connection that waits for a next request.
  // False when the stop had begun already.
  bool begin_stop();
  // Shuts every connection still open (the grace period is over).
  void shut_all();

  // Out of descriptors: shuts the oldest connection that has not finished its
  // request header, else the oldest kept-alive one, so that a new connection
  // can take its place. False when every connection is busy with a request.
  // The descriptor comes back once the connection's loop has closed it.
  bool evict_one();

  // Complete when every task has left.
  boost::asio::awaitable<void> join();
  void join_blocking();

 private:
  void post_shut(bool idle_only);
  void shut_on(const void* loop, bool idle_only);
  void finish_eviction(Entry* e);

  mutable std::mutex mu_;
  bool stopping_ = false;
  bool finished_ = false;
  std::size_t live_ = 0;
  std::atomic<std::uint64_t> added_{0};
  Entry* head_ = nullptr;  // the newest; tail_ the oldest
  Entry* tail_ = nullptr;
  std::vector<Entry*> evicting_;  // chosen, the shut not yet done on their loop
  std::vector<std::function<void()>> joiners_;
  std::condition_variable done_cv_;
};

}  // namespace harbolite::http

#pragma once
// The listener's registry of its open connections: what the stop counts and
// waits for, and what it shuts when the grace period is over.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/http/socket_watch.hpp"

namespace harbolite::http {

class ConnectionRegistry {
 public:
  // A task the stop waits for: the accept loop and every connection.
  void enter();
  void leave();

  // A connection (counted as a task while registered, a websocket too: the
  // stop closes live sync, and its sessions must be over before the stop
  // answers). Its watch is touched only through its executor.
  std::uint64_t add(boost::asio::any_io_executor ex, std::shared_ptr<SocketWatch> watch);
  void remove(std::uint64_t id);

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
  struct Entry {
    boost::asio::any_io_executor ex;
    std::shared_ptr<SocketWatch> watch;
  };
  void post_shut(bool idle_only);

  mutable std::mutex mu_;
  bool stopping_ = false;
  bool finished_ = false;
  std::size_t live_ = 0;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Entry> conns_;
  std::vector<std::function<void()>> joiners_;
  std::condition_variable done_cv_;
};

}  // namespace harbolite::http

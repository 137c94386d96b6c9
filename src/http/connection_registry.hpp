#pragma once
// The listener's registry of its open connections: what the stop counts and
// waits for, and what it shuts when the grace period is over.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/socket_watch.hpp"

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
    explicit Entry(const boost::asio::any_io_executor& ex, const boost::asio::ip::address& peer) : watch(ex) {
      set_peer(peer);
    }
    Entry* prev = nullptr;
    Entry* next = nullptr;
    SocketWatch watch;
    std::atomic<Phase> phase{Phase::header};
    boost::asio::ip::address peer() const;
    // Kept in the IPv6 form with a flag: a few bytes less on every connection.
    boost::asio::ip::address_v6 peer6;
    bool peer_is_v4 = false;
    bool own_machine = false;  // loopback: never refused, shed after the LAN and only while not busy
    bool listed = false;
    // Shut to make room (under the registry's lock). It may stay listed a while
    // after its descriptor has gone (a websocket's sending side waits for its
    // next tick): shutting it again would give nothing back.
    bool shed = false;

   private:
    void set_peer(const boost::asio::ip::address& a);
  };

  // A task the stop waits for: the accept loop and every connection.
  void enter();
  void leave();

  // Whether a connection from `peer` may be served now: one from the host's
  // own machine always, another while its address holds fewer than `share`
  // connections. Asked by the accept loop, the only one that adds, so the
  // answer holds until its add().
  bool has_room_for(const boost::asio::ip::address& peer, std::size_t share) const;

  // A connection (counted as a task while registered, a websocket too: the
  // stop closes live sync, and its sessions must be over before the stop
  // answers). The entry stays valid until remove(); one never added may be
  // removed too.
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
  // from `newcomer` can take its place. With every connection busy, the oldest
  // one of the address that holds the most goes, for the host's own machine or
  // for an address that would hold no more than half as many with it; with no
  // newcomer (the spare descriptor that accepts it is gone) for whoever waits.
  // The host's own machine's connections go after the LAN's, and never one
  // that is busy. False when none may go. The descriptor comes back once the connection's loop has closed it.
  bool evict_one(const std::optional<boost::asio::ip::address>& newcomer);

  // Complete when every task has left.
  boost::asio::awaitable<void> join();
  void join_blocking();

 private:
  void post_shut(bool idle_only);
  void shut_on(const void* loop, bool idle_only);
  struct Eviction {
    Entry* entry;
    bool busy_too;  // chosen while busy: shut whatever it does by then
  };
  void finish_eviction(Entry* e);
  std::vector<Eviction>::iterator find_evicting(const Entry* e);
  // Whether shutting `e` may still give a descriptor back, none being on its way from it.
  bool may_shed(const Entry* e);
  Entry* pick_busy(const std::optional<boost::asio::ip::address>& newcomer);

  mutable std::mutex mu_;
  bool stopping_ = false;
  bool finished_ = false;
  std::size_t live_ = 0;
  std::atomic<std::uint64_t> added_{0};
  Entry* head_ = nullptr;  // the newest; tail_ the oldest
  Entry* tail_ = nullptr;
  std::vector<Eviction> evicting_;  // chosen, the shut not yet done on their loop
  // Open connections per peer address (IPv4 in its mapped form), the host's
  // own machine included.
  std::map<boost::asio::ip::address_v6, std::size_t> per_peer_;
  std::vector<std::function<void()>> joiners_;
  std::condition_variable done_cv_;
};

}  // namespace harbolite::http

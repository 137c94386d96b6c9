#include "http/connection_registry.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace harbolite::http {

namespace asio = boost::asio;

void ConnectionRegistry::enter() {
  std::lock_guard l(mu_);
  ++live_;
}

void ConnectionRegistry::leave() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard l(mu_);
    if (--live_ != 0) return;
    finished_ = true;
    wake.swap(joiners_);
  }
  done_cv_.notify_all();
  for (auto& w : wake) w();
}

namespace {

// The key of an address in the per-peer counts.
asio::ip::address_v6 peer_key(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  asio::ip::address_v6 v6 = a.to_v6();
  v6.scope_id(0);
  return v6;
}

bool own_machine(const asio::ip::address_v6& k) {
  return k.is_loopback() || (k.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, k).is_loopback());
}
bool own_machine(const asio::ip::address& a) { return own_machine(peer_key(a)); }

}  // namespace

asio::ip::address ConnectionRegistry::Entry::peer() const {
  if (!peer_is_v4) return peer6;
  return asio::ip::make_address_v4(asio::ip::v4_mapped, peer6);
}

void ConnectionRegistry::Entry::set_peer(const asio::ip::address& a) {
  peer_is_v4 = a.is_v4();
  peer6 = peer_is_v4 ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  own_machine = harbolite::http::own_machine(a);
}

bool ConnectionRegistry::has_room_for(const asio::ip::address& peer, std::size_t share) const {
  if (own_machine(peer)) return true;
  std::lock_guard l(mu_);
  auto it = per_peer_.find(peer_key(peer));
  return it == per_peer_.end() || it->second < share;
}

void ConnectionRegistry::add(Entry& e) {
  added_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard l(mu_);
  ++live_;
  e.listed = true;
  ++per_peer_[peer_key(e.peer())];
  e.prev = nullptr;
  e.next = head_;
  if (head_) head_->prev = &e;
  else tail_ = &e;
  head_ = &e;
}

void ConnectionRegistry::remove(Entry& e) {
  {
    std::lock_guard l(mu_);
    if (!e.listed) return;
    e.listed = false;
    if (e.prev) e.prev->next = e.next;
    else head_ = e.next;
    if (e.next) e.next->prev = e.prev;
    else tail_ = e.prev;
    e.prev = e.next = nullptr;
    if (auto it = find_evicting(&e); it != evicting_.end()) evicting_.erase(it);
    if (auto it = per_peer_.find(peer_key(e.peer())); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  }
  leave();
}

std::vector<ConnectionRegistry::Eviction>::iterator ConnectionRegistry::find_evicting(const Entry* e) {
  return std::find_if(evicting_.begin(), evicting_.end(), [e](const Eviction& v) { return v.entry == e; });
}

bool ConnectionRegistry::may_shed(const Entry* e) { return !e->shed && find_evicting(e) == evicting_.end(); }

// Under the lock. The oldest connection of the address that holds the most,
// for the host's own machine or for an address that holds less than half as
// many (a guest coming in beside a crowd). Addresses of about the same size
// do not take turns: each such turn would wait for a busy connection to wind
// down, with the accept queue (the host's own machine's connections too)
// waiting behind it.
ConnectionRegistry::Entry* ConnectionRegistry::pick_busy(const std::optional<asio::ip::address>& newcomer) {
  const asio::ip::address_v6* biggest = nullptr;
  std::size_t most = 0;
  for (const auto& [peer, n] : per_peer_) {
    if (n > most && !own_machine(peer)) {
      biggest = &peer;
      most = n;
    }
  }
  if (!biggest) return nullptr;
  // For the spare: one at a time, while the last one's descriptor is on its way.
  if (!newcomer && !evicting_.empty()) return nullptr;
  if (newcomer && !own_machine(*newcomer)) {
    auto it = per_peer_.find(peer_key(*newcomer));
    const std::size_t theirs = it == per_peer_.end() ? 0 : it->second;
    if (2 * (theirs + 1) > most) return nullptr;
  }
  for (Entry* e = tail_; e; e = e->prev)
    if (peer_key(e->peer()) == *biggest && may_shed(e)) return e;
  return nullptr;
}

bool ConnectionRegistry::evict_one(const std::optional<asio::ip::address>& newcomer) {
  asio::any_io_executor ex;
  Entry* pick = nullptr;
  bool busy_too = false;
  {
    std::lock_guard l(mu_);
    // Oldest first, the LAN's before the host's own machine's: a header not
    // finished, then a connection kept alive with nothing asked.
    Entry* waiting[2][2] = {};  // [own machine][kept]
    for (Entry* e = tail_; e; e = e->prev) {
      if (!may_shed(e)) continue;
      const Phase p = e->phase.load(std::memory_order_relaxed);
      if (p == Phase::busy) continue;
      Entry*& slot = waiting[e->own_machine][p == Phase::kept];
      if (!slot) slot = e;
      if (waiting[0][0]) break;
    }
    for (Entry* e : {waiting[0][0], waiting[0][1], waiting[1][0], waiting[1][1]})
      if (!pick) pick = e;
    if (!pick) {
      pick = pick_busy(newcomer);
      busy_too = true;
    }
    if (!pick) return false;
    evicting_.push_back({pick, busy_too});
    ex = pick->watch.executor();
  }
  asio::post(ex, [self = shared_from_this(), pick] { self->finish_eviction(pick); });
  return true;
}

// On the entry's loop. Still in the list of choices means it has not left;
// one chosen for waiting that got busy meanwhile is spared.
void ConnectionRegistry::finish_eviction(Entry* e) {
  std::lock_guard l(mu_);
  auto it = find_evicting(e);
  if (it == evicting_.end()) return;
  const bool busy_too = it->busy_too;
  evicting_.erase(it);
  if (busy_too || e->phase.load(std::memory_order_relaxed) != Phase::busy) {
    e->watch.shut();
    e->shed = true;
  }
}

bool ConnectionRegistry::stopping() const {
  std::lock_guard l(mu_);
  return stopping_;
}

// One task per loop that has connections: each walks the entries of its own
// loop there, where their watches may be touched. The walk holds the lock
// that an entry takes to leave, so none goes away under it.
void ConnectionRegistry::post_shut(bool idle_only) {
  std::vector<std::pair<const void*, asio::any_io_executor>> loops;
  {
    std::lock_guard l(mu_);
    for (Entry* e = head_; e; e = e->next) {
      const void* loop = e->watch.loop();
      if (std::none_of(loops.begin(), loops.end(), [loop](const auto& p) { return p.first == loop; }))
        loops.emplace_back(loop, e->watch.executor());
    }
  }
  for (auto& [loop, ex] : loops)
    asio::post(ex, [self = shared_from_this(), loop, idle_only] { self->shut_on(loop, idle_only); });
}

void ConnectionRegistry::shut_on(const void* loop, bool idle_only) {
  std::lock_guard l(mu_);
  for (Entry* e = head_; e; e = e->next)
    if (e->watch.loop() == loop && (!idle_only || e->watch.idle)) e->watch.shut();
}

bool ConnectionRegistry::begin_stop() {
  {
    std::lock_guard l(mu_);
    if (stopping_) return false;
    stopping_ = true;
  }
  post_shut(true);
  return true;
}

void ConnectionRegistry::shut_all() { post_shut(false); }

asio::awaitable<void> ConnectionRegistry::join() {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard l(mu_);
    if (finished_) co_return;
    joiners_.push_back([ch] { ch->try_send(boost::system::error_code{}); });
  }
  co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
}

void ConnectionRegistry::join_blocking() {
  std::unique_lock l(mu_);
  done_cv_.wait(l, [&] { return finished_; });
}

}  // namespace harbolite::http

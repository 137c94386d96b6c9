/*
 * Counts the tasks the stop waits for and keeps the open connections by id, each with its loop's
 * executor and its watch. A connection counts as a live task from add until remove. When the count
 * falls to zero, finished_ is set and every joiner, coroutine or blocking, is released. Shutting
 * is posted to each connection's own executor, so a watch is touched only there.
 */
#include "server/http/connection_registry.hpp"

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
    // Only the leave that brings the count to zero wakes the joiners, and they run after the lock
    // is released.
    if (--live_ != 0) return;
    finished_ = true;
    wake.swap(joiners_);
  }
  done_cv_.notify_all();
  for (auto& w : wake) w();
}

std::uint64_t ConnectionRegistry::add(asio::any_io_executor ex, std::shared_ptr<SocketWatch> watch) {
  std::lock_guard l(mu_);
  ++live_;
  const std::uint64_t id = next_id_++;
  conns_.emplace(id, Entry{std::move(ex), std::move(watch)});
  return id;
}

void ConnectionRegistry::remove(std::uint64_t id) {
  bool found = false;
  {
    std::lock_guard l(mu_);
    found = conns_.erase(id) != 0;
  }
  // An unknown or already removed id does not lower the count a second time.
  if (found) leave();
}

bool ConnectionRegistry::stopping() const {
  std::lock_guard l(mu_);
  return stopping_;
}

void ConnectionRegistry::post_shut(bool idle_only) {
  std::vector<Entry> targets;
  {
    std::lock_guard l(mu_);
    for (auto& [id, e] : conns_) targets.push_back(e);
  }
  for (auto& e : targets) {
    asio::post(e.ex, [w = e.watch, idle_only] {
      // With idle_only, a connection whose watch is not idle is left to finish its request.
      if (!idle_only || w->idle) w->shut();
    });
  }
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
  // Capacity one holds leave's single try_send even when it arrives before async_receive starts
  // waiting.
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard l(mu_);
    // Checked under the same lock that leave takes, so a finish cannot slip in between this check
    // and the registration.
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

#include "server/http/socket_watch.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/limits.hpp"

namespace harbolite::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Read on every request: plain atomics, no lock.
struct AtomicLimits {
  std::atomic<std::int64_t> header{kHeaderTimeout.count()}, idle{kIdleTimeout.count()},
      body_read{kBodyReadTimeout.count()}, write{kWriteTimeout.count()}, sync_write{kSyncWriteTimeout.count()},
      stop_grace{kStopGrace.count()};
};
AtomicLimits g_limits;

std::chrono::milliseconds ms(const std::atomic<std::int64_t>& v) {
  return std::chrono::milliseconds(v.load(std::memory_order_relaxed));
}

}  // namespace

void set_connection_limits(const ConnectionLimits& l) {
  g_limits.header = l.header.count();
  g_limits.idle = l.idle.count();
  g_limits.body_read = l.body_read.count();
  g_limits.write = l.write.count();
  g_limits.sync_write = l.sync_write.count();
  g_limits.stop_grace = l.stop_grace.count();
}

ConnectionLimits connection_limits() {
  return {ms(g_limits.header), ms(g_limits.idle),  ms(g_limits.body_read),
          ms(g_limits.write),  ms(g_limits.sync_write), ms(g_limits.stop_grace)};
}

void SocketWatch::arm(std::chrono::steady_clock::duration limit) {
  const std::uint64_t mine = ++generation_;
  expired_ = false;
  timer_.expires_after(limit);
  // A late tick of an earlier wait finds another generation and does nothing.
  timer_.async_wait([self = shared_from_this(), mine](const boost::system::error_code& ec) {
    if (ec || self->generation_ != mine) return;
    self->expired_ = true;
    self->shut();
  });
}

bool SocketWatch::disarm() {
  ++generation_;
  timer_.cancel();
  return std::exchange(expired_, false);
}

void SocketWatch::shut() {
  shut_ = true;
  if (sock_ && sock_->is_open()) {
    boost::system::error_code ignored;
    // A peer that stalled gets a reset when the socket closes: what is still
    // queued for it is dropped rather than kept until it reads.
    sock_->set_option(asio::socket_base::linger(true, 0), ignored);
    // Shut rather than closed: the descriptor stays valid for whoever still
    // holds it (a sendfile on the pool), and every read or write on it now
    // fails at once.
    sock_->shutdown(tcp::socket::shutdown_both, ignored);
    sock_->cancel(ignored);
  }
}

asio::awaitable<boost::system::error_code> SocketWatch::wait(tcp::socket::wait_type what,
                                                             std::chrono::steady_clock::duration limit) {
  if (shut_ || !sock_) co_return asio::error::shut_down;
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return asio::error::timed_out;
  arm(limit);
  auto [ec] = co_await sock_->async_wait(what, asio::as_tuple(asio::use_awaitable));
  if (disarm()) co_return asio::error::timed_out;
  if (shut_) co_return asio::error::shut_down;
  co_return ec;
}

asio::awaitable<boost::system::error_code> send_all(SocketWatch& watch, tcp::socket& sock,
                                                    std::span<const asio::const_buffer> data) {
  std::vector<asio::const_buffer> rest;
  for (const auto& b : data)
    if (b.size() > 0) rest.push_back(b);
  std::size_t first = 0;
  const auto limit = connection_limits().write;
  while (first < rest.size()) {
    boost::system::error_code ec;
    std::size_t n = sock.send(std::span(rest).subspan(first), 0, ec);
    if (!ec) {
      while (n > 0 && first < rest.size()) {
        const std::size_t take = std::min(n, rest[first].size());
        rest[first] += take;
        n -= take;
        if (rest[first].size() == 0) ++first;
      }
      continue;
    }
    if (!would_block(ec)) co_return ec;
    if (auto wec = co_await watch.wait(tcp::socket::wait_write, limit)) co_return wec;
  }
  co_return boost::system::error_code{};
}

}  // namespace harbolite::http

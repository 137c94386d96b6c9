#include "http/socket_watch.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace harbolite::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every armed deadline of one loop's connections, in a binary heap, with one
// timer set to the earliest. Arming a later deadline than the timer's (the
// usual case: the same limit from a later moment) costs no allocation and no
// system call; when the timer finds its deadline disarmed meanwhile, it moves
// on to the earliest one left.
class DeadlineQueue final : public asio::detail::execution_context_service_base<DeadlineQueue> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineQueue(asio::execution_context& ctx)
      : asio::detail::execution_context_service_base<DeadlineQueue>(ctx) {}

  // Watches are made where connections are accepted, off the loop.
  void bind(const asio::any_io_executor& ex) {
    std::call_once(bound_, [&] {
      ex_ = ex;
      timer_.emplace(ex);
    });
  }
  const asio::any_io_executor& executor() const { return ex_; }

  void add(SocketWatch& w, Clock::time_point due) {
    w.slot_ = static_cast<std::uint32_t>(heap_.size());
    // Grown by a quarter, not doubled: thousands of idle connections leave
    // less unused room behind.
    if (heap_.size() == heap_.capacity()) heap_.reserve(heap_.size() + heap_.size() / 4 + 16);
    heap_.push_back({due, &w});
    sift_up(w.slot_);
    if (due < timer_at_) set_timer(due);
  }

  void remove(SocketWatch& w) {
    const std::uint32_t i = w.slot_;
    w.slot_ = SocketWatch::kUnqueued;
    const std::uint32_t last = static_cast<std::uint32_t>(heap_.size() - 1);
    if (i != last) {
      heap_[i] = heap_[last];
      heap_[i].w->slot_ = i;
    }
    heap_.pop_back();
    if (i < heap_.size()) {
      SocketWatch* moved = heap_[i].w;
      sift_up(i);
      sift_down(moved->slot_);
    }
    if (heap_.empty() && heap_.capacity() > 64) heap_.shrink_to_fit();  // a crowd that left
  }

 private:
  struct Slot {
    Clock::time_point due;
    SocketWatch* w;
  };

  void shutdown() override {
    timer_.reset();
    for (auto& s : heap_) s.w->slot_ = SocketWatch::kUnqueued;
    heap_.clear();
  }

  void put(std::uint32_t i, const Slot& s) {
    heap_[i] = s;
    s.w->slot_ = i;
  }
  void sift_up(std::uint32_t i) {
    const Slot s = heap_[i];
    while (i > 0) {
      const std::uint32_t parent = (i - 1) / 2;
      if (!(s.due < heap_[parent].due)) break;
      put(i, heap_[parent]);
      i = parent;
    }
    put(i, s);
  }
  void sift_down(std::uint32_t i) {
    const Slot s = heap_[i];
    const auto n = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
      std::uint32_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].due < heap_[child].due) ++child;
      if (!(heap_[child].due < s.due)) break;
      put(i, heap_[child]);
      i = child;
    }
    put(i, s);
  }

  void set_timer(Clock::time_point due) {
    timer_at_ = due;
    const std::uint64_t mine = ++timer_generation_;
    timer_->expires_at(due);
    timer_->async_wait([this, mine](const boost::system::error_code& ec) {
      if (ec || mine != timer_generation_) return;  // moved to an earlier deadline
      timer_at_ = Clock::time_point::max();
      fire();
    });
  }

  void fire() {
    const auto now = Clock::now();
    while (!heap_.empty() && heap_.front().due <= now) {
      SocketWatch& w = *heap_.front().w;
      remove(w);
      w.expired_ = true;
      w.shut();
    }
    if (!heap_.empty()) set_timer(heap_.front().due);
  }

  std::vector<Slot> heap_;
  std::once_flag bound_;
  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();
  std::uint64_t timer_generation_ = 0;
};

SocketWatch::SocketWatch(const asio::any_io_executor& ex)
    : queue_(&asio::use_service<DeadlineQueue>(asio::query(ex, asio::execution::context))) {
  queue_->bind(ex);
}

asio::any_io_executor SocketWatch::executor() const { return queue_->executor(); }

SocketWatch::~SocketWatch() {
  if (slot_ != kUnqueued) queue_->remove(*this);
}

void SocketWatch::arm(std::chrono::steady_clock::duration limit) {
  if (slot_ != kUnqueued) queue_->remove(*this);
  expired_ = false;
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Saturated: a limit too long to add means no deadline at all.
  queue_->add(*this, limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit);
}

bool SocketWatch::disarm() {
  if (slot_ != kUnqueued) queue_->remove(*this);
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
                                                    std::span<const asio::const_buffer> data,
                                                    std::chrono::steady_clock::duration limit) {
  std::vector<asio::const_buffer> rest;
  for (const auto& b : data)
    if (b.size() > 0) rest.push_back(b);
  std::size_t first = 0;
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

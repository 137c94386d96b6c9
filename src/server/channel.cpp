#include "server/channel.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace harbolite {

namespace asio = boost::asio;

namespace {

// A wake-up signal only: the events themselves live in the shared ring, so a
// signal that comes too late costs nothing but a re-check.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using SignalPtr = std::shared_ptr<Signal>;

struct Slot {
  SyncEventPtr event;
  // Receivers that still have to read this slot; the event is let go at zero,
  // so nothing outlives its last reader by more than the read itself.
  std::size_t remaining = 0;
};

// Fires the wake-ups collected under the lock once it is released: a woken
// receiver's first move is to take that lock. The signals of one io_context go
// to it as one posted job, which fires them from inside the context: cheaper
// than a cross-thread post per receiver, and it means a signal is only ever
// destroyed inside its context (or by that context's shutdown), never on a
// sender's thread after the context is gone.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  void add(SignalPtr s) { list_.push_back(std::move(s)); }

  ~WakeList() {
    while (!list_.empty()) {
      const auto ex = list_.front()->get_executor();
      const auto* ctx = &asio::query(ex, asio::execution::context);
      auto mid = std::partition(list_.begin(), list_.end(), [ctx](const SignalPtr& s) {
        return &asio::query(s->get_executor(), asio::execution::context) == ctx;
      });
      std::vector<SignalPtr> others(std::make_move_iterator(mid), std::make_move_iterator(list_.end()));
      list_.erase(mid, list_.end());
      asio::post(ex, [batch = std::move(list_)] {
        for (const SignalPtr& s : batch) s->try_send(boost::system::error_code{});
      });
      list_ = std::move(others);
    }
  }

 private:
  std::vector<SignalPtr> list_;
};

}  // namespace

struct EventChannel::Receiver::Impl {
  std::shared_ptr<EventChannel::Shared> shared;
  // Sequence number of the next event this receiver reads.
  std::uint64_t cursor = 0;
  // Position in Shared::receivers, for O(1) removal.
  std::size_t index = 0;
  // Set while recv() is parked on `signal`; the sender that wakes it clears it.
  bool waiting = false;
  // Made for each wait on the waiting coroutine's executor and owned by that
  // coroutine, so no receiver holds on to an io_context it is not waiting in.
  std::weak_ptr<Signal> signal;
};

struct EventChannel::Shared {
  explicit Shared(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mu;
  std::vector<Slot> ring;
  // Sequence number the next stored event gets; event n sits in ring[n % size].
  std::uint64_t head = 0;
  bool closed = false;
  std::vector<Receiver::Impl*> receivers;

  std::uint64_t oldest() const { return head > ring.size() ? head - ring.size() : 0; }

  // Under mu. Never destroys an event: the last reader's copy leaves in the result.
  std::optional<Result> take(Receiver::Impl& r) {
    if (r.cursor == head) {
      if (closed) return Result{Closed{}};
      return std::nullopt;
    }
    if (r.cursor < oldest()) {
      const std::uint64_t missed = oldest() - r.cursor;
      r.cursor = oldest();
      return Result{Lagged{missed}};
    }
    Slot& s = ring[r.cursor % ring.size()];
    ++r.cursor;
    if (--s.remaining == 0) return Result{std::move(s.event)};
    return Result{s.event};
  }

  // Under mu. Events this receiver was the last to owe a read go to `dropped`.
  void unsubscribe(Receiver::Impl& r, std::vector<SyncEventPtr>& dropped) {
    for (std::uint64_t n = std::max(r.cursor, oldest()); n < head; ++n) {
      Slot& s = ring[n % ring.size()];
      if (--s.remaining == 0) dropped.push_back(std::move(s.event));
    }
    Receiver::Impl* last = receivers.back();
    receivers[r.index] = last;
    last->index = r.index;
    receivers.pop_back();
  }

  // Under mu.
  void collect_waiting(WakeList& wake) {
    for (Receiver::Impl* r : receivers) {
      if (!r->waiting) continue;
      r->waiting = false;
      if (auto s = r->signal.lock()) wake.add(std::move(s));
    }
  }
};

EventChannel::EventChannel(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

EventChannel::~EventChannel() { close(); }

void EventChannel::send(SyncEvent ev) {
  auto event = std::make_shared<const SyncEvent>(std::move(ev));
  SyncEventPtr overwritten;  // released after the lock
  WakeList wake;
  std::lock_guard lock(shared_->mu);
  Shared& sh = *shared_;
  if (sh.closed || sh.receivers.empty()) return;
  Slot& s = sh.ring[sh.head % sh.ring.size()];
  overwritten = std::exchange(s.event, std::move(event));
  s.remaining = sh.receivers.size();
  ++sh.head;
  sh.collect_waiting(wake);
}

std::unique_ptr<EventChannel::Receiver> EventChannel::subscribe() {
  auto impl = std::make_unique<Receiver::Impl>();
  impl->shared = shared_;
  {
    std::lock_guard lock(shared_->mu);
    impl->cursor = shared_->head;
    impl->index = shared_->receivers.size();
    shared_->receivers.push_back(impl.get());
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

std::size_t EventChannel::receiver_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->receivers.size();
}

void EventChannel::close() {
  WakeList wake;
  std::lock_guard lock(shared_->mu);
  if (shared_->closed) return;
  shared_->closed = true;
  shared_->collect_waiting(wake);
}

EventChannel::Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventChannel::Receiver::~Receiver() {
  std::vector<SyncEventPtr> dropped;  // released after the lock
  std::lock_guard lock(impl_->shared->mu);
  impl_->shared->unsubscribe(*impl_, dropped);
}

std::optional<EventChannel::Result> EventChannel::Receiver::try_recv() {
  std::lock_guard lock(impl_->shared->mu);
  return impl_->shared->take(*impl_);
}

asio::awaitable<EventChannel::Result> EventChannel::Receiver::recv() {
  Impl& im = *impl_;
  Shared& sh = *im.shared;
  const auto ex = co_await asio::this_coro::executor;
  SignalPtr signal;
  for (;;) {
    std::optional<Result> item;
    {
      std::lock_guard lock(sh.mu);
      item = sh.take(im);
      if (!item && signal) {
        im.signal = signal;
        im.waiting = true;
      }
    }
    if (item) co_return std::move(*item);
    if (!signal) {
      // Made outside the lock, then look again before parking on it.
      signal = std::make_shared<Signal>(ex, 1);
      continue;
    }

    // The sender that fires the signal clears `waiting`; after a cancel it may
    // stay set, and a later sender finds the signal gone and just clears it.
    auto [ec] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
    // Woken, but cancelled meanwhile (the wake-up was already queued when the
    // cancel came): take nothing, or whoever cancelled us would drop the item.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (ec || cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted, "recv");
  }
}

}  // namespace harbolite

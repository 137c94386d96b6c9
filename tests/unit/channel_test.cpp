#include "server/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace harbolite {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using Result = EventChannel::Result;

// Events carry their number in the id so order can be checked.
SyncEvent numbered(std::uint64_t n) { return SyncEvent::text_removed(std::to_string(n)); }

std::uint64_t number_of(const SyncEventPtr& ev) {
  if (ev == nullptr) {
    ADD_FAILURE() << "null event";
    return ~0ull;
  }
  return std::stoull(ev->id);
}
std::uint64_t number_of(const Result& r) {
  if (const auto* ev = std::get_if<SyncEventPtr>(&r)) return number_of(*ev);
  ADD_FAILURE() << "expected an event, got variant index " << r.index();
  return ~0ull;
}

// `recv() || x` flattens into one variant: the Result alternatives, then x's
// (a monostate for a timer wait).
constexpr std::size_t kOtherBranchWon = std::variant_size_v<Result>;

// ASSERT_* returns, which a coroutine cannot; this one co_returns.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

// Runs `body` as a coroutine on `io`, on this thread, until it finishes. A
// test whose other threads send declares `io` before them, so they are joined
// before the context they post to goes away.
template <class F>
void run_coro(asio::io_context& io, F body) {
  io.restart();
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  done.get();  // rethrows a failure inside the coroutine
}
template <class F>
void run_coro(F body) {
  asio::io_context io;
  run_coro(io, std::move(body));
}

TEST(EventChannelTest, SendWithoutReceiversIsDropped) {
  EventChannel ch;
  auto text = std::make_shared<const TextItem>(TextItem{"t1", "hello", "1.2.3.4", 5});
  std::weak_ptr<const TextItem> watch = text;
  ch.send(SyncEvent::text_added(std::move(text)));
  EXPECT_TRUE(watch.expired()) << "a dropped event must not be kept";

  auto rx = ch.subscribe();
  EXPECT_EQ(ch.receiver_count(), 1u);
  EXPECT_FALSE(rx->try_recv().has_value());
  ch.send(numbered(2));
  auto got = rx->try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(number_of(*got), 2u);
  EXPECT_FALSE(rx->try_recv().has_value());
}

TEST(EventChannelTest, EveryReceiverGetsEventsInOrderFromItsSubscription) {
  EventChannel ch;
  auto a = ch.subscribe();
  auto b = ch.subscribe();
  for (std::uint64_t n = 0; n < 5; ++n) ch.send(numbered(n));
  auto late = ch.subscribe();
  for (std::uint64_t n = 5; n < 8; ++n) ch.send(numbered(n));

  run_coro([&]() -> asio::awaitable<void> {
    for (auto* rx : {a.get(), b.get()})
      for (std::uint64_t n = 0; n < 8; ++n) EXPECT_EQ(number_of(co_await rx->recv()), n);
    for (std::uint64_t n = 5; n < 8; ++n) EXPECT_EQ(number_of(co_await late->recv()), n);
  });
  EXPECT_FALSE(a->try_recv() || b->try_recv() || late->try_recv());
}

TEST(EventChannelTest, LaggingReceiverIsToldWhatItMissedThenGetsTheOldestStored) {
  struct Case {
    std::size_t capacity;
    std::uint64_t sent;
    std::uint64_t missed;
  };
  for (const Case c : {Case{1024, 1025, 1}, Case{4, 10, 6}, Case{4, 4, 0}, Case{1, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
    EventChannel ch(c.capacity);
    auto slow = ch.subscribe();
    auto keeping_up = ch.subscribe();
    for (std::uint64_t n = 0; n < c.sent; ++n) {
      ch.send(numbered(n));
      auto got = keeping_up->try_recv();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(number_of(*got), n);
    }
    run_coro([&]() -> asio::awaitable<void> {
      if (c.missed > 0) {
        Result first = co_await slow->recv();
        CO_ASSERT(std::holds_alternative<EventChannel::Lagged>(first));
        EXPECT_EQ(std::get<EventChannel::Lagged>(first).missed, c.missed);
      }
      for (std::uint64_t n = c.missed; n < c.sent; ++n) EXPECT_EQ(number_of(co_await slow->recv()), n);
    });
    EXPECT_FALSE(slow->try_recv().has_value());
  }
}

TEST(EventChannelTest, ManySendersOnPlainThreadsReachEveryWaitingReceiver) {
  constexpr int kSenders = 4;
  constexpr std::uint64_t kPerSender = 5000;
  constexpr int kReceivers = 3;
  EventChannel ch(kSenders * kPerSender);  // roomy enough that nobody lags
  std::vector<std::unique_ptr<EventChannel::Receiver>> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(ch.subscribe());

  asio::io_context io;
  std::vector<std::vector<std::uint64_t>> last(kReceivers, std::vector<std::uint64_t>(kSenders, 0));
  std::vector<std::uint64_t> counts(kReceivers, 0);
  std::atomic<int> lagged{0};
  for (int i = 0; i < kReceivers; ++i) {
    // Each receiver on its own strand: the context runs on two threads.
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> asio::awaitable<void> {
          for (;;) {
            Result r = co_await rxs[i]->recv();
            if (std::holds_alternative<EventChannel::Closed>(r)) co_return;
            if (std::holds_alternative<EventChannel::Lagged>(r)) {
              ++lagged;
              continue;
            }
            // id is sender * kPerSender + k, k counting from 1
            const std::uint64_t id = number_of(r);
            const auto sender = id / kPerSender;
            const auto k = id % kPerSender + 1;
            EXPECT_EQ(k, last[i][sender] + 1) << "out of order for sender " << sender;
            last[i][sender] = k;
            ++counts[i];
          }
        },
        asio::detached);
  }
  std::thread runner1([&] { io.run(); });
  std::thread runner2([&] { io.run(); });

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (std::uint64_t k = 0; k < kPerSender; ++k) ch.send(numbered(s * kPerSender + k));
    });
  for (auto& t : senders) t.join();
  ch.close();
  runner1.join();
  runner2.join();

  EXPECT_EQ(lagged.load(), 0);
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(counts[i], kSenders * kPerSender) << "receiver " << i;
}

TEST(EventChannelTest, CancelledReceiveLosesNoEvent) {
  EventChannel ch;
  auto rx = ch.subscribe();
  asio::io_context io;
  std::jthread late_sender;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 20ms);
    auto first = co_await (rx->recv() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), kOtherBranchWon) << "nothing was sent, the timer must win";

    late_sender = std::jthread([&] {
      std::this_thread::sleep_for(20ms);
      ch.send(numbered(7));
    });
    timer.expires_after(5s);
    auto second = co_await (rx->recv() || timer.async_wait(asio::use_awaitable));
    CO_ASSERT(second.index() == 0u);
    EXPECT_EQ(number_of(std::get<SyncEventPtr>(second)), 7u);
  });
}

// recv() against another branch of `||`, on one thread, with the event and the
// other branch's completion queued in different orders. Whichever wins, the
// event is never lost: `||` throws away a loser's result, so a recv() that is
// cancelled after its wake-up was queued must leave the event in place.
TEST(EventChannelTest, ReceiveLosingAnOrRaceKeepsTheEvent) {
  enum class Order { event_then_other, other_then_event, event_delivered_first };
  for (const Order order : {Order::event_then_other, Order::other_then_event, Order::event_delivered_first}) {
    SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(order));
    EventChannel ch;
    auto rx = ch.subscribe();
    asio::io_context io;
    asio::experimental::channel<void(boost::system::error_code)> other(io, 1);
    std::optional<std::size_t> winner;
    SyncEventPtr got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await (rx->recv() || other.async_receive(asio::use_awaitable));
          winner = r.index();
          if (auto* ev = std::get_if<SyncEventPtr>(&r)) got = *ev;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer park(io, 10ms);  // let recv() park
          co_await park.async_wait(asio::use_awaitable);
          switch (order) {
            case Order::event_then_other:  // both queued before either runs
              ch.send(numbered(1));
              other.try_send(boost::system::error_code{});
              break;
            case Order::other_then_event:
              other.try_send(boost::system::error_code{});
              ch.send(numbered(1));
              break;
            case Order::event_delivered_first:
              ch.send(numbered(1));
              while (!winner) co_await asio::post(io, asio::use_awaitable);
              other.try_send(boost::system::error_code{});
              break;
          }
        },
        asio::detached);
    io.run();

    ASSERT_TRUE(winner.has_value());
    if (order == Order::event_delivered_first) {
      EXPECT_EQ(*winner, 0u);
    }
    if (*winner == 0u) {
      EXPECT_EQ(number_of(got), 1u);
      EXPECT_FALSE(rx->try_recv().has_value());
    } else {
      ASSERT_EQ(*winner, kOtherBranchWon);
      auto kept = rx->try_recv();
      ASSERT_TRUE(kept.has_value()) << "the cancelled recv() swallowed the event";
      EXPECT_EQ(number_of(*kept), 1u);
    }
  }
}

// Races cancellation against wake-ups: a sender thread streams events while
// the receiver keeps abandoning its wait on very short timers. Every event must
// still arrive exactly once and in order.
TEST(EventChannelTest, ReceiveRacingShortTimersDeliversEveryEventOnce) {
  constexpr std::uint64_t kEvents = 20000;
  EventChannel ch(kEvents);
  auto rx = ch.subscribe();
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> receiver_done{false};
  asio::io_context io;
  std::thread sender([&] {
    while (!go) std::this_thread::yield();
    for (std::uint64_t n = 0; n < kEvents; ++n) {
      ch.send(numbered(n));
      // Now and then let the receiver catch up and then find nothing, so its
      // timers win too, however slow the machine.
      if (n % 200 == 0) {
        while (received < n + 1 && !receiver_done) std::this_thread::yield();
        std::this_thread::sleep_for(1ms);
      }
    }
    ch.close();
  });
  std::uint64_t timeouts = 0;
  run_coro(io, [&]() -> asio::awaitable<void> {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{receiver_done};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    go = true;
    std::uint64_t next = 0;
    for (std::uint64_t i = 0;; ++i) {
      timer.expires_after(std::chrono::microseconds(i % 7 * 5));
      auto r = co_await (rx->recv() || timer.async_wait(asio::use_awaitable));
      if (r.index() == kOtherBranchWon) {
        ++timeouts;
        continue;
      }
      if (std::holds_alternative<EventChannel::Closed>(r)) break;
      CO_ASSERT(!std::holds_alternative<EventChannel::Lagged>(r));
      CO_ASSERT(number_of(std::get<SyncEventPtr>(r)) == next);
      received = ++next;
    }
    EXPECT_EQ(next, kEvents);
  });
  sender.join();
  EXPECT_GT(timeouts, 0u) << "the race was not exercised";
}

TEST(EventChannelTest, CloseLetsReceiversDrainThenReportsClosed) {
  auto ch = std::make_unique<EventChannel>();
  auto rx = ch->subscribe();
  auto waiting = ch->subscribe();
  for (std::uint64_t n = 0; n < 3; ++n) ch->send(numbered(n));
  for (std::uint64_t n = 0; n < 3; ++n) EXPECT_EQ(number_of(*waiting->try_recv()), n);

  asio::io_context io;
  std::jthread closer;
  run_coro(io, [&]() -> asio::awaitable<void> {
    // A receiver parked in recv() is woken by close from another thread.
    closer = std::jthread([&] {
      std::this_thread::sleep_for(20ms);
      ch->close();
    });
    EXPECT_TRUE(std::holds_alternative<EventChannel::Closed>(co_await waiting->recv()));
  });
  closer.join();
  ch->send(numbered(99));  // after close: dropped
  run_coro([&]() -> asio::awaitable<void> {
    for (std::uint64_t n = 0; n < 3; ++n) EXPECT_EQ(number_of(co_await rx->recv()), n);
    EXPECT_TRUE(std::holds_alternative<EventChannel::Closed>(co_await rx->recv()));
    EXPECT_TRUE(std::holds_alternative<EventChannel::Closed>(co_await rx->recv()));
  });

  // Dropping the channel closes it too; the receiver outlives it.
  auto other = std::make_unique<EventChannel>();
  auto orphan = other->subscribe();
  other->send(numbered(1));
  other.reset();
  EXPECT_EQ(number_of(*orphan->try_recv()), 1u);
  EXPECT_TRUE(std::holds_alternative<EventChannel::Closed>(*orphan->try_recv()));
}

TEST(EventChannelTest, EventsAreReleasedOnceNoReceiverStillOwesThem) {
  EventChannel ch;
  auto a = ch.subscribe();
  auto b = ch.subscribe();
  auto text = std::make_shared<const TextItem>(TextItem{"t1", "hello", "1.2.3.4", 5});
  std::weak_ptr<const TextItem> watch = text;
  ch.send(SyncEvent::text_added(std::move(text)));

  { auto got = a->try_recv(); }
  EXPECT_FALSE(watch.expired()) << "b has not read it yet";
  { auto got = b->try_recv(); }
  EXPECT_TRUE(watch.expired()) << "read by all, the ring must let it go";

  // Unread events go when the last receiver that owed them unsubscribes.
  auto file = std::make_shared<const FileRecord>();
  std::weak_ptr<const FileRecord> watch_file = file;
  ch.send(SyncEvent::file_added(std::move(file)));
  a.reset();
  EXPECT_EQ(ch.receiver_count(), 1u);
  EXPECT_FALSE(watch_file.expired());
  b.reset();
  EXPECT_EQ(ch.receiver_count(), 0u);
  EXPECT_TRUE(watch_file.expired());
}

}  // namespace
}  // namespace harbolite

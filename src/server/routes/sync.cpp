// Live sync: GET /api/sync becomes a websocket that pushes every catalogue
// change as JSON, with keep-alive pings and a periodic look at whether the
// token secret was rotated.
//
// Every awaitable is named before it is awaited (core/gcc12.hpp).
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/limits.hpp"
#include "server/routes/handlers.hpp"

namespace harbolite::routes {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;
using Receiver = EventChannel::Receiver;
using ReceiverPtr = std::shared_ptr<Receiver>;
using WsPtr = std::shared_ptr<http::WebSocket>;

namespace {

constexpr std::string_view kResync = R"({"type":"resync"})";
constexpr std::string_view kAuthInvalid = R"({"type":"authInvalid"})";

using text::trim_ows;

// A comma-separated header value holds `token` (ASCII case ignored).
bool has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    if (http::iequals(trim_ows(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The next deadline of a fixed schedule after `due` fired at `now`: ticks that
// were missed meanwhile are skipped, not made up.
Clock::time_point next_tick(Clock::time_point due, Clock::duration every, Clock::time_point now) {
  due += every;
  if (due <= now) due += ((now - due) / every + 1) * every;
  return due;
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// The operator|| result flattens the channel's alternatives and the timer's
// into one variant; none when the timer won.
template <class Either>
std::optional<EventChannel::Result> channel_item(Either&& got) {
  return std::visit(
      [](auto&& v) -> std::optional<EventChannel::Result> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::tuple<boost::system::error_code>>) {
          return std::nullopt;
        } else {
          return EventChannel::Result{std::forward<decltype(v)>(v)};
        }
      },
      std::forward<Either>(got));
}

// Lets sync_session wait for its two tasks without cancelling either. Every
// member is touched only on the connection's strand.
struct Join {
  explicit Join(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  int finished = 0;
  asio::steady_timer wake;

  void one_done() {
    ++finished;
    wake.cancel();
  }
  awaitable<void> until(int n) {
    while (finished < n) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

awaitable<void> sync_forwarder(WsPtr ws, ReceiverPtr rx, std::shared_ptr<ServerState> st, std::uint64_t generation) {
  // A zero interval would tick without end.
  const SyncTiming& timing = st->sync_timing();
  const Clock::duration ping_every = std::max(timing.ping, std::chrono::milliseconds(1));
  const Clock::duration auth_every = std::max(timing.auth_check, std::chrono::milliseconds(1));
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto start = Clock::now();
  auto next_ping = start + ping_every;
  auto next_auth = start + auth_every;

  for (;;) {
    const auto now = Clock::now();
    const bool ping_due = now >= next_ping;
    const bool auth_due = now >= next_auth;
    std::optional<EventChannel::Result> item;
    if (ping_due || auth_due) {
      // No branch has priority: a waiting event goes before a due tick half the
      // time, so neither a flood of events nor the ticks starve the other.
      if (coin()) item = rx->try_recv();
      if (!item) {
        if (auth_due && (!ping_due || coin())) {
          next_auth = next_tick(next_auth, auth_every, now);
          if (st->auth_generation() != generation) {
            auto notice = ws->send_text(std::string(kAuthInvalid));
            (void)co_await std::move(notice);
            break;
          }
        } else {
          next_ping = next_tick(next_ping, ping_every, now);
          auto ping = ws->send_ping();
          if (!co_await std::move(ping)) break;
        }
        continue;
      }
    } else {
      // A cancelled recv takes nothing, so the timer winning loses no event.
      timer.expires_at(std::min(next_ping, next_auth));
      auto either = rx->recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
      item = channel_item(co_await std::move(either));
      if (!item) continue;
    }

    if (auto* ev = std::get_if<SyncEventPtr>(&*item)) {
      auto sent = ws->send_text(sync_event_json(**ev));
      if (!co_await std::move(sent)) break;
    } else if (std::holds_alternative<EventChannel::Lagged>(*item)) {
      // The receiver goes on with the oldest event still stored; the client
      // reloads the list.
      auto notice = ws->send_text(std::string(kResync));
      (void)co_await std::move(notice);
    } else {
      break;  // the channel closed: the server is stopping
    }
  }
  auto closing = ws->close();
  (void)co_await std::move(closing);
}

awaitable<void> sync_reader(WsPtr ws) {
  for (;;) {
    auto next = ws->read_and_drop();
    if (co_await std::move(next) != http::WebSocket::ReadResult::message) co_return;
  }
}

awaitable<void> sync_session(std::shared_ptr<ServerState> st, WsPtr ws, ReceiverPtr rx, std::uint64_t generation) {
  ws->set_read_limits(http::kWebSocketMessageMax, http::kWebSocketFrameMax);
  auto hello = ws->send_text(fmt::format(R"({{"type":"hello","startedAt":{}}})", st->started_at()));
  if (!co_await std::move(hello)) co_return;

  const auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(ex);
  // A handler each: co_spawn may move from the one it is given. Nothing a task
  // throws goes further than its handler.
  auto on_done = [&join, &ex] { return asio::bind_executor(ex, [join](std::exception_ptr) { join->one_done(); }); };
  asio::co_spawn(ex, sync_forwarder(ws, rx, st, generation), on_done());
  st.reset();
  asio::co_spawn(ex, sync_reader(ws), on_done());
  rx.reset();
  ws.reset();

  co_await join->until(1);
  log::debug(log::target::routes, "sync ws client disconnected");
  // The forwarder runs on alone with its own reference to the state; this
  // frame waits for it so that the connection's socket outlives both tasks.
  co_await join->until(2);
}

}  // namespace

awaitable<Response> sync_upgrade(ServerState& st, Request& req) {
  // HEAD shares the GET route and lands here.
  if (req.method != http::Method::get) co_return Response::text(405, "Request method must be `GET`");
  if (!has_token(req.headers.get("connection"), "upgrade")) {
    co_return Response::text(400, "Connection header did not include 'upgrade'");
  }
  if (!has_token(req.headers.get("upgrade"), "websocket")) {
    co_return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  if (auto v = req.headers.get("sec-websocket-version"); !v || trim_ows(*v) != "13") {
    co_return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!req.headers.has("sec-websocket-key")) co_return Response::text(400, "`Sec-WebSocket-Key` header missing");

  // Subscribed before the 101 goes out, so every event the client could expect
  // after its handshake reaches it, right after the hello. The generation is
  // the one under which this request was admitted.
  ReceiverPtr rx = st.events()->subscribe();
  const std::uint64_t generation = st.auth_generation();
  Response res;
  res.status = 101;
  // Called once: the receiver moves on into the session.
  res.upgrade = [state = st.shared_from_this(), rx, generation](WsPtr ws) mutable {
    return sync_session(std::move(state), std::move(ws), std::move(rx), generation);
  };
  co_return res;
}

}  // namespace harbolite::routes

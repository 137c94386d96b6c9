// Connections that wait for a next request: each is closed at its own idle
// deadline (one timer per loop serves them all), stays open while its client
// keeps asking, is never left hanging by a request that meets its deadline,
// and is closed at once by a stop however many of them there are.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/limits.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(IdleConnections, EachClosesAtItsOwnDeadlineWhateverTheOthersDo) {
  constexpr auto kIdle = 400ms;
  constexpr auto kHeader = 900ms;
  TestServer s({.limits = {.header = kHeader, .idle = kIdle}});
  struct Watched {
    std::unique_ptr<HttpConnection> c;
    Clock::time_point due;  // the earliest moment the server may close it
    std::optional<Clock::time_point> closed;
  };
  std::vector<Watched> conns;
  // A silent one under the header limit, among kept-alive ones whose last
  // answers are spread over 0.6 s: the deadlines come in every order of arming.
  conns.push_back({std::make_unique<HttpConnection>(s.port()), Clock::now() + kHeader, {}});
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<HttpConnection>(s.port());
    ASSERT_EQ(c->request("GET", "/api/ping").body, "pong");
    conns.push_back({std::move(c), Clock::now() + kIdle, {}});
    if (i % 3 == 0) {  // asked again: its deadline moves past the others'
      std::this_thread::sleep_for(10ms);
      ASSERT_EQ(conns.back().c->request("GET", "/api/ping").body, "pong");
      conns.back().due = Clock::now() + kIdle;
    }
    std::this_thread::sleep_for(15ms);
  }
  const auto bound = Clock::now() + 10s;
  std::size_t open = conns.size();
  while (open > 0 && Clock::now() < bound) {
    for (auto& w : conns) {
      if (w.closed || !w.c->closed_by_peer(2ms)) continue;  // 2 ms: at least one whole ms of poll
      w.closed = Clock::now();
      --open;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (std::size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(conns[i].closed) << "connection " << i << " never closed";
    // The server arms the deadline a moment before the client sees the answer.
    EXPECT_GE(*conns[i].closed, conns[i].due - 50ms) << "connection " << i << " closed early";
    EXPECT_LE(*conns[i].closed, conns[i].due + 3s) << "connection " << i << " closed late";
  }
  EXPECT_EQ(s.get("/api/ping").body, "pong");
}

TEST(IdleConnections, StaysOpenWhileItsClientKeepsAsking) {
  // Pauses a tenth of the limit: a client thread that a loaded machine wakes
  // late still asks well within it.
  constexpr auto kIdle = 1s;
  TestServer s({.limits = {.idle = kIdle}});
  HttpConnection c(s.port());
  // Over three idle limits of requests: each answer starts the limit again.
  const auto begun = Clock::now();
  for (int i = 0; Clock::now() - begun < 3 * kIdle + 500ms; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(c.request("GET", "/api/ping").body, "pong") << "request " << i;
  }
  const auto last = Clock::now();
  EXPECT_TRUE(c.closed_by_peer(10s));
  EXPECT_GE(Clock::now() - last, kIdle - 100ms);
}

TEST(IdleConnections, RequestMeetingItsIdleDeadlineIsAnsweredOrClosedNeverLeftHanging) {
  constexpr auto kIdle = 150ms;
  TestServer s({.limits = {.idle = kIdle}});
  enum Result { answered, closed, hanging, wrong };
  constexpr int kClients = 24;
  std::vector<Result> results(kClients, wrong);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection c(s.port());
      if (c.request("GET", "/api/ping").body != "pong") return;
      // From a few ms before the deadline to a few ms after it.
      std::this_thread::sleep_for(kIdle + std::chrono::milliseconds(2 * (i % 9) - 8));
      try {
        c.send_raw("GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n");
      } catch (const std::runtime_error&) {
        results[i] = closed;  // reset before the request went out
        return;
      }
      if (auto r = c.read_response(5s)) {
        results[i] = r->status == 200 && r->body == "pong" ? answered : wrong;
        return;
      }
      results[i] = c.closed_by_peer(1s) ? closed : hanging;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(results[i] == answered || results[i] == closed) << "client " << i;
  EXPECT_EQ(s.get("/api/ping").body, "pong");
}

// Limits belong to the server they were started with: whichever of two
// servers in one process starts last, the one with a short idle limit drops
// its kept-alive connection and the one with the defaults keeps its own.
TEST(IdleConnections, EachServerKeepsItsOwnLimits) {
  constexpr auto kIdle = 300ms;
  for (const bool short_first : {true, false}) {
    std::unique_ptr<TestServer> short_idle, defaults;
    if (short_first) short_idle = std::make_unique<TestServer>(ServerOptions{.limits = {.idle = kIdle}});
    defaults = std::make_unique<TestServer>();
    if (!short_first) short_idle = std::make_unique<TestServer>(ServerOptions{.limits = {.idle = kIdle}});
    HttpConnection dropped(short_idle->port()), kept(defaults->port());
    ASSERT_EQ(dropped.request("GET", "/api/ping").body, "pong");
    ASSERT_EQ(kept.request("GET", "/api/ping").body, "pong");
    EXPECT_TRUE(dropped.closed_by_peer(10s)) << "short limit started first: " << short_first;
    EXPECT_FALSE(kept.closed_by_peer(0ms)) << "short limit started first: " << short_first;
    EXPECT_EQ(kept.request("GET", "/api/ping").body, "pong") << "short limit started first: " << short_first;
  }
}

// A client that ends its side after an answer (curl does, browsers on
// leaving) or before a second request: the server closes the connection too,
// rather than waking for the end of the stream again and again.
TEST(IdleConnections, ClientEndingItsSideGetsTheConnectionClosed) {
  TestServer s;
  for (const bool asked_before : {true, false}) {
    HttpConnection c(s.port());
    if (asked_before) {
      ASSERT_EQ(c.request("GET", "/api/ping").body, "pong");
    }
    c.end_sending();
    EXPECT_TRUE(c.closed_by_peer(5s)) << "after a request: " << asked_before;
  }
  // The server still answers others.
  EXPECT_EQ(http_request(s.port(), "GET", "/api/ping").body, "pong");
}

TEST(IdleConnections, StopClosesHundredsOfThemAtOnce) {
  TestServer s;
  std::vector<std::unique_ptr<HttpConnection>> kept, silent;
  for (int i = 0; i < 300; ++i) {
    kept.push_back(std::make_unique<HttpConnection>(s.port()));
    ASSERT_EQ(kept.back()->request("GET", "/api/ping").body, "pong");
  }
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<HttpConnection>(s.port()));
  std::weak_ptr<ServerState> state = s.state();
  auto took = s.stop_within(10s);
  ASSERT_TRUE(took);
  EXPECT_LT(*took, http::kStopGrace);  // nobody is mid-request: no grace is waited
  for (auto* group : {&kept, &silent})
    for (std::size_t i = 0; i < group->size(); ++i) EXPECT_TRUE((*group)[i]->closed_by_peer(2s)) << i;
  const auto until = Clock::now() + 5s;
  while (!state.expired() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(state.expired());
}

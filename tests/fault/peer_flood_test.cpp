// One LAN peer (a network namespace of the test's own) that tries to take
// every descriptor of a host started at soft = hard = 1,024: with requests
// that have started (login bodies a byte at a time, idle websockets) and with
// half headers reopened as fast as they are shed; and websockets from many
// addresses, each within its share. The host's own machine is served all
// along: every ping over loopback answers within a second.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "fault/fault_support.hpp"
#include "http/limits.hpp"
#include "support/peer_flood.hpp"
#include "support/temp_dir.hpp"

using namespace harbolite;
using namespace harbolite::fault;
using namespace harbolite::testing;
using namespace std::chrono_literals;

namespace {

struct FloodCase {
  CrowdKind kind;
  std::size_t size;
  std::size_t addresses = 1;
};

class FaultPeerFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FaultPeerFlood, LoopbackIsServedWhileOnePeerTriesToTakeEveryDescriptor) {
#ifdef HARBOLITE_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  const FloodCase fc = GetParam();
  auto peer = LanPeer::create(fc.addresses);
  if (!peer) GTEST_SKIP() << "no LAN peer of the test's own: " << peer.error();
  ASSERT_TRUE(raise_descriptor_limit(fc.size + 256)) << "the test needs " << fc.size + 256 << " descriptors";

  TempDir data("harbolite-fault-data");
  TempDir uploads("harbolite-fault-uploads");
  HeadlessProcess host(data.path());
  const rlimit child{1024, 1024};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &child, nullptr), 0) << "prlimit";
  auto started = host.start_server(app_config(uploads.path()));
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = started->port;

  auto crowd = std::make_unique<Crowd>(**peer, port, fc.kind, fc.size);
  // The handshakes of the whole crowd at once overflow any accept queue; the
  // kernel retries them for a while. Pings start once that is over.
  const auto settle_until = std::chrono::steady_clock::now() + 10s;
  while (crowd->open() + crowd->closed_by_server() < fc.size && std::chrono::steady_clock::now() < settle_until)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(2s);
  const std::size_t held = crowd->open();

  const PingFigures pings = ping_for(port, 8s, 200ms, 5s);
  std::cout << "[ fault    ] " << crowd_name(fc.kind) << ": " << held << " of " << fc.size << " held, "
            << crowd->upgraded() << " upgraded, " << crowd->closed_by_server() << " closed by the server; "
            << pings.answered << "/" << pings.sent << " pings answered, p99 " << pings.percentile(99) << " ms, max "
            << pings.max() << " ms\n";
  EXPECT_EQ(pings.answered, pings.sent);
  EXPECT_LT(pings.max(), 1000.0) << "a ping took a second or more";
  EXPECT_GT(held, 0u) << "the peer's own connections are served too";
  if (fc.kind != CrowdKind::half_header && fc.addresses == 1) {
    // A connection refused at the accept looks open until its close arrives.
    EXPECT_LE(crowd->open(), http::kConnectionsPerPeer) << "one peer holds no more than its share";
    EXPECT_LE(crowd->upgraded(), http::kConnectionsPerPeer);
  }
  crowd.reset();
  EXPECT_EQ(host.finish(), 0) << host.log_text();
}

INSTANTIATE_TEST_SUITE_P(Crowds, FaultPeerFlood,
                         ::testing::Values(FloodCase{CrowdKind::trickled_login, 1100},
                                           FloodCase{CrowdKind::idle_websocket, 1100},
                                           FloodCase{CrowdKind::half_header, 2000},
                                           // Each address within its share, all of them past the descriptors:
                                           // websockets of the address holding the most make room.
                                           FloodCase{CrowdKind::idle_websocket, 1200, 10}),
                         [](const auto& info) {
                           switch (info.param.kind) {
                             case CrowdKind::trickled_login: return std::string("TrickledLoginBodies");
                             case CrowdKind::idle_websocket:
                               return std::string(info.param.addresses > 1 ? "IdleWebsocketsFromTenAddresses"
                                                                           : "IdleWebsockets");
                             case CrowdKind::half_header: return std::string("ReopenedHalfHeaders");
                           }
                           return std::string("Unknown");
                         });

}  // namespace

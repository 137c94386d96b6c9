// One LAN peer against the headless host at soft = hard = 1,024 descriptors:
// for each crowd (trickled login bodies, idle websockets, reopened half
// headers) from the peer's one address, pings from the host's own machine over
// loopback, each on a fresh connection, and how many were answered how fast;
// last, websockets from ten addresses, each within its share, all together
// past the descriptors.
// Root only (a network namespace and a veth pair of its own).
//   peer_flood [SECONDS]   (per crowd, default 30)
// Prints a markdown table, one row per crowd.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "support/headless_host.hpp"
#include "support/peer_flood.hpp"
#include "support/temp_dir.hpp"

using namespace harbolite::testing;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const auto seconds = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 30);
  auto peer = LanPeer::create();
  auto lan = LanPeer::create(10);
  if (!peer || !lan) {
    std::fprintf(stderr, "no LAN peer: %s\n", (peer ? lan : peer).error().c_str());
    return 1;
  }
  struct Row {
    CrowdKind kind;
    std::size_t size;
    const LanPeer& from;
  };
  std::printf(
      "| crowd (one LAN address unless said) | held by it | closed by the server | pings answered | p50 ms | p99 ms | "
      "max ms |\n|---|---|---|---|---|---|---|\n");
  for (const Row r : {Row{CrowdKind::trickled_login, 1100, **peer}, Row{CrowdKind::idle_websocket, 1100, **peer},
                      Row{CrowdKind::half_header, 2000, **peer}, Row{CrowdKind::idle_websocket, 1200, **lan}}) {
    if (!raise_descriptor_limit(r.size + 256)) {
      std::fprintf(stderr, "needs %zu descriptors\n", r.size + 256);
      return 1;
    }
    TempDir data("harbolite-bench-data");
    TempDir uploads("harbolite-bench-uploads");
    HeadlessProcess host(data.path());
    const rlimit child{1024, 1024};
    if (::prlimit(host.pid(), RLIMIT_NOFILE, &child, nullptr) != 0) {
      std::perror("prlimit");
      return 1;
    }
    auto started = host.start_server(app_config(uploads.path()));
    if (!started) {
      std::fprintf(stderr, "start: %s\n", started.error().c_str());
      return 1;
    }
    Crowd crowd(r.from, started->port, r.kind, r.size);
    std::this_thread::sleep_for(5s);  // the crowd's handshakes are in
    const std::size_t held = crowd.open();
    const PingFigures p = ping_for(started->port, seconds, 100ms, 5s);
    const std::size_t addresses = r.from.peer_addresses().size();
    std::printf("| %zu %.*s%s | %zu | %llu | %zu / %zu | %.2f | %.2f | %.2f |\n", r.size,
                static_cast<int>(crowd_name(r.kind).size()), crowd_name(r.kind).data(),
                addresses > 1 ? fmt::format(" from {} addresses", addresses).c_str() : "", held,
                static_cast<unsigned long long>(crowd.closed_by_server()), p.answered, p.sent, p.percentile(50),
                p.percentile(99), p.max());
    std::fflush(stdout);
    host.finish();
  }
  return 0;
}

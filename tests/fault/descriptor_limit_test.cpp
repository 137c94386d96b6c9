// A crowd of connections that each send half a request header, against a host
// started with the usual soft limit of 1,024 descriptors: another client's
// ping is still answered at once, and a connection that was answered and kept
// alive is not what makes room for the crowd.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_support.hpp"
#include "support/socket_shim.hpp"
#include "support/temp_dir.hpp"

using namespace harbolite::fault;
using namespace harbolite::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kCrowd = 2000;
constexpr rlim_t kSoft = 1024;
// Far below the 30 s header deadline that frees a descriptor without the remedy,
// with room for a loaded machine.
constexpr auto kPingBound = std::chrono::seconds(2);

// The test's own side needs a descriptor per connection of the crowd.
bool raise_own_limit(rlim_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < need) return false;
  lim.rlim_cur = lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// "Max open files" of a process: soft and hard.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream rest(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    rest >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Connections that each send the first half of a header and then nothing.
// Connects are non-blocking: a server that does not accept leaves them pending.
class HalfOpenCrowd {
 public:
  explicit HalfOpenCrowd(std::uint16_t port) {
    const std::string half = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ";
    const sockaddr_in to = ipv4_address("127.0.0.1", port);
    std::vector<pollfd> pending;
    for (std::size_t i = 0; i < kCrowd; ++i) {
      socket_t s = tcp_socket();
      if (s == kNoSocket) break;
      set_nonblocking(s);
      socks_.push_back(s);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
          !connect_in_progress(last_socket_error()))
        continue;
      pending.push_back({s, POLLOUT, 0});
    }
    // Send the half header on every connection that is up within a few seconds.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!pending.empty() && Clock::now() < until) {
      if (poll_sockets(pending.data(), pending.size(), 100) <= 0) continue;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->revents == 0) {
          ++it;
          continue;
        }
        if (send_some(it->fd, half.data(), half.size()) > 0) ++sent_;
        it = pending.erase(it);
      }
    }
  }
  ~HalfOpenCrowd() {
    for (socket_t s : socks_) close_socket(s);
  }
  std::size_t opened() const { return socks_.size(); }
  std::size_t sent() const { return sent_; }

 private:
  std::vector<socket_t> socks_;
  std::size_t sent_ = 0;
};

std::chrono::milliseconds timed_ping(std::uint16_t port, std::string& body) {
  const auto t0 = Clock::now();
  try {
    HttpConnection c(port);
    auto res = c.request("GET", "/api/ping");
    body = res.body;
  } catch (const std::exception& e) {
    body = e.what();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

void run_crowd(rlim_t child_hard) {
  if (!raise_own_limit(kCrowd + 256)) GTEST_SKIP() << "the test needs " << kCrowd + 256 << " descriptors";
  TempDir data("harbolite-fault-data");
  TempDir uploads("harbolite-fault-uploads");
  HeadlessProcess host(data.path());
  const rlimit child{kSoft, child_hard};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &child, nullptr), 0) << "prlimit";
  auto started = host.start_server(app_config(uploads.path()));
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = started->port;

  const auto [soft, hard] = open_file_limits(host.pid());
  EXPECT_EQ(soft, hard) << "the host raises its soft limit to the hard one";

  HttpConnection kept(port);
  ASSERT_EQ(kept.request("GET", "/api/ping").body, "pong");

  const auto t0 = Clock::now();
  auto crowd = std::make_unique<HalfOpenCrowd>(port);
  std::cout << "[ fault    ] " << crowd->opened() << " connections opened, " << crowd->sent()
            << " sent half a header in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms\n";
  // A burst of 2,000 handshakes overflows any accept queue of 128, and the
  // kernel retries them for a while: the crowd is in place once that is over.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int i = 0; i < 3; ++i) {
    std::string body;
    const auto took = timed_ping(port, body);
    std::cout << "[ fault    ] ping answered in " << took.count() << " ms\n";
    EXPECT_EQ(body, "pong");
    EXPECT_LT(took, kPingBound);
  }
  std::optional<HttpResponse> again;
  try {
    again = kept.request("GET", "/api/ping");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the kept-alive connection: " << e.what();
  }
  if (again) {
    EXPECT_EQ(again->body, "pong") << "the answered connection was kept";
  }
  crowd.reset();
  EXPECT_EQ(host.finish(), 0) << host.log_text();
}

}  // namespace

// The hard limit is far above the crowd: raising the soft one makes room.
TEST(FaultDescriptors, RaisedSoftLimitServesBesideHalfOpenCrowd) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4 * kCrowd) GTEST_SKIP() << "the hard limit is too low to show the raise";
  run_crowd(own.rlim_max);
}

// The hard limit is 1,024 too: connections that have not finished their header
// give their descriptors up to new ones.
TEST(FaultDescriptors, AtTheHardLimitHalfOpenConnectionsYield) {
#ifdef HARBOLITE_SANITIZED
  // UBSan's vptr check opens a pipe to see whether an object's memory is
  // readable; with every descriptor taken the pipe fails and it reports an
  // invalid vptr on a sound object.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  run_crowd(kSoft);
}

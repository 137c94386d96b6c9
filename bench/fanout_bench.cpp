// Live-sync fan-out: 1,000 (or more) websocket clients on loopback against the server
// running in this process.
//  - latency: from the 200 answer of POST /api/text to the moment the last
//    client holds its textAdded frame, p50/p99 over 100 posts (target p99 < 50 ms at 1,000);
//  - memory: VmRSS growth per idle connection (target < 64 KiB).
// Every socket, the poster's included, runs non-blocking in one epoll loop, so
// all instants come from the same clock in the same thread.
// Usage: fanout_bench [clients=1000] [posts=100]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.hpp"
#include "core/log.hpp"
#include "support/test_server.hpp"

namespace {

using bench::Clock;

// Reads this process only. The server runs in the same process, so the figure covers both the
// client and server sides. strtol skips the padding after the colon; -1 means no VmRSS line was
// found.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// State of one websocket client. `buf` keeps received bytes that are not yet parsed, across reads.
struct Client {
  int fd = -1;
  bool sent = false;      // handshake written
  bool upgraded = false;  // 101 seen
  // Set by the first text frame after the upgrade.
  bool hello = false;
  // Compared against want_ to tell when this client has caught up with the current post.
  int posts_seen = 0;  // textAdded frames received
  std::string buf;
};

// The poster: one kept-alive HTTP connection.
struct Poster {
  int fd = -1;
  std::string buf;
  // Set once a complete answer, headers plus content-length bytes, has arrived.
  bool answered = false;
  int status = 0;
};

// Only the 101 status line of the reply is checked; the accept header is not verified.
constexpr const char* kHandshake =
    "GET /api/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One epoll set serves every socket. data.u64 holds a client's index in clients_ or kPosterTag.
// Indices stay valid even if the vector moves, unlike pointers.
class Bench {
 public:
  explicit Bench(std::uint16_t port) : port_(port), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

  // Opens `n` clients in batches and waits for each one's hello.
  void open_clients(std::size_t n) {
    // Reserving up front lets all n clients be pushed without reallocation.
    clients_.reserve(n);
    while (clients_.size() < n) {
      // At most 100 connects and handshakes are in flight at once. Each batch must get all its
      // hellos within 30 s before the next one starts.
      std::size_t batch_end = std::min(n, clients_.size() + 100);
      std::size_t first = clients_.size();
      for (std::size_t i = first; i < batch_end; ++i) {
        Client c;
        c.fd = bench::connect_nonblocking(port_);
        clients_.push_back(std::move(c));
        epoll_event ev{};
        // EPOLLOUT reports when the non-blocking connect has finished, which is the moment
        // on_client sends the handshake.
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, clients_[i].fd, &ev);
      }
      auto deadline = Clock::now() + std::chrono::seconds(30);
      // hellos_ counts over all batches, so after the second batch of 100 this waits for 200.
      while (hellos_ < batch_end) {
        if (Clock::now() > deadline) throw std::runtime_error("clients did not all get their hello");
        poll(100);
      }
    }
    // Frees the leftover receive buffers so that the idle-memory reading taken after this call
    // does not include them.
    for (auto& c : clients_) {
      c.buf.clear();
      c.buf.shrink_to_fit();
    }
  }

  // One POST; gives (200 -> last frame, send -> last frame) in microseconds.
  std::pair<double, double> post_once(int k) {
    // The poster connects lazily on the first post and is then reused as a kept-alive connection.
    if (poster_.fd < 0) {
      poster_.fd = bench::connect_nonblocking(port_);
      epoll_event ev{};
      ev.events = EPOLLIN;
      // Only EPOLLIN is watched, because send_all writes directly and retries on EAGAIN itself.
      ev.data.u64 = kPosterTag;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, poster_.fd, &ev);
      // Wait for the connect to finish before writing.
      for (;;) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(poster_.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        if (::getpeername(poster_.fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) break;
        if (err) throw std::runtime_error("poster connect failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const std::string body = "{\"content\":\"fan-out post " + std::to_string(k) + "\"}";
    const std::string req =
        "POST /api/text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    poster_.answered = false;
    poster_.buf.clear();
    // Post k is the (k+1)th post on this Bench, so every client must have seen k+1 textAdded
    // frames. This holds only while callers number posts 0, 1, 2 and so on without gaps.
    want_ = k + 1;
    reached_ = 0;
    const auto sent_at = Clock::now();
    bench::send_all(poster_.fd, req);
    auto deadline = sent_at + std::chrono::seconds(30);
    // Stops only when the POST is answered and every client has reached want_. last_frame_at_ is
    // then the instant the final client got there.
    while (!(poster_.answered && reached_ == clients_.size())) {
      if (Clock::now() > deadline) throw std::runtime_error("post " + std::to_string(k) + " did not reach everyone");
      poll(100);
    }
    if (poster_.status != 200) throw std::runtime_error("POST answered " + std::to_string(poster_.status));
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    // Both values are in microseconds. The first one is negative when every frame arrived before
    // the 200 was parsed.
    return {us(last_frame_at_ - answered_at_), us(last_frame_at_ - sent_at)};
  }

  ~Bench() {
    for (auto& c : clients_) ::close(c.fd);
    if (poster_.fd >= 0) ::close(poster_.fd);
    ::close(ep_);
  }

 private:
  // All ones, which can never equal a client index.
  static constexpr std::uint64_t kPosterTag = ~0ull;

  void poll(int timeout_ms) {
    epoll_event evs[256];
    // A 100 ms timeout gives the callers' loops regular chances to check their deadlines.
    int n = ::epoll_wait(ep_, evs, 256, timeout_ms);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kPosterTag) {
        on_poster();
      } else {
        on_client(evs[i].data.u64, evs[i].events);
      }
    }
  }

  void on_poster() {
    char tmp[4096];
    // Reads until recv fails, normally with EAGAIN on this non-blocking socket. End of stream is
    // treated as fatal.
    for (;;) {
      ssize_t n = ::recv(poster_.fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        poster_.buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) throw std::runtime_error("poster connection closed");
      break;
    }
    auto end = poster_.buf.find("\r\n\r\n");
    // The `answered` guard keeps later events from re-stamping answered_at_ for the same answer.
    if (end == std::string::npos || poster_.answered) return;
    std::size_t length = 0;
    std::string head = poster_.buf.substr(0, end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto p = head.find("content-length:"); p != std::string::npos)
      length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    if (poster_.buf.size() < end + 4 + length) return;
    // Offset 9 is where the code starts in "HTTP/1.1 200", giving 200.
    poster_.status = std::atoi(poster_.buf.c_str() + 9);
    poster_.answered = true;
    answered_at_ = Clock::now();
    // Drops only the consumed answer; any bytes after it stay in the buffer.
    poster_.buf.erase(0, end + 4 + length);
  }

  void on_client(std::size_t i, std::uint32_t events) {
    Client& c = clients_[i];
    // The first EPOLLOUT means the connect is done. After the handshake the socket is switched to
    // EPOLLIN only, because level-triggered EPOLLOUT would otherwise fire on every wait.
    if (!c.sent && (events & EPOLLOUT)) {
      bench::send_all(c.fd, kHandshake);
      c.sent = true;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    if (!(events & EPOLLIN)) return;
    char tmp[8192];
    for (;;) {
      ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        c.buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) throw std::runtime_error("server closed a client");
      break;
    }
    if (!c.upgraded) {
      auto end = c.buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      // Frames that arrived in the same read as the 101 headers stay in buf for the frame loop
      // below.
      if (c.buf.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + c.buf.substr(0, 40));
      c.upgraded = true;
      c.buf.erase(0, end + 4);
    }
    // Server frames are unmasked: 2-byte head, 16- or 64-bit extended length.
    std::size_t off = 0;
    // Parses every complete frame in buf and stops at the first partial one, whose bytes are kept
    // for the next read. For example, a length byte of 126 followed by 0x01 0x2c gives a length of
    // 300.
    for (;;) {
      if (c.buf.size() - off < 2) break;
      auto b = [&](std::size_t k) { return static_cast<unsigned char>(c.buf[off + k]); };
      unsigned opcode = b(0) & 0x0f;
      std::uint64_t len = b(1) & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        if (c.buf.size() - off < 4) break;
        len = (std::uint64_t{b(2)} << 8) | b(3);
        head = 4;
      } else if (len == 127) {
        if (c.buf.size() - off < 10) break;
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | b(2 + k);
        head = 10;
      }
      if (c.buf.size() - off < head + len) break;
      std::string_view payload(c.buf.data() + off + head, len);
      // The first text frame is the hello. Later text frames count only when they name textAdded.
      // Close ends the benchmark, and other opcodes are skipped.
      if (opcode == 0x1) {
        if (!c.hello) {
          c.hello = true;
          ++hellos_;
        } else if (payload.find("\"textAdded\"") != std::string_view::npos) {
          // Only the frame that brings the count up to want_ increments reached_, so each client
          // adds to it once per post.
          if (++c.posts_seen == want_) {
            ++reached_;
            last_frame_at_ = Clock::now();
          }
        }
      } else if (opcode == 0x8) {
        throw std::runtime_error("server sent Close");
      }
      off += head + len;
    }
    c.buf.erase(0, off);
  }

  std::uint16_t port_;
  int ep_;
  std::vector<Client> clients_;
  Poster poster_;
  // Counts all clients that have seen their hello, across all batches.
  std::size_t hellos_ = 0;
  int want_ = 0;
  std::size_t reached_ = 0;
  Clock::time_point answered_at_{}, last_frame_at_{};
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults are 1,000 clients and 100 timed posts.
  const std::size_t clients = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int posts = argc > 2 ? std::atoi(argv[2]) : 100;
  // Each client uses two descriptors in this process, its own socket and the server's accepted
  // one, plus 64 spare: 1,000 clients need 2,064.
  bench::raise_fd_limit(2 * clients + 64);
  harbolite::log::set_filter(*harbolite::log::parse_filter("warn"));

  // Declared before `bench`, so `bench` is destroyed first and closes its sockets while the server
  // is still running.
  harbolite::testing::TestServer server;
  Bench bench(server.port());
  // Warm the allocator and the server's paths with a few clients first.
  {
    // A separate Bench, so its post numbers start at 0 for its own clients. Its sockets close at
    // the end of the block.
    Bench warm(server.port());
    warm.open_clients(10);
    for (int k = 0; k < 3; ++k) warm.post_once(k);
  }
  // Gives the server time to handle the warm clients' closes before the baseline reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_before = rss_kib();
  bench.open_clients(clients);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_after = rss_kib();

  // Posts are numbered 0 to 4 here and continue from 5 below, so want_ always matches the frames
  // each client has already seen.
  for (int k = 0; k < 5; ++k) bench.post_once(k);  // warm-up, not counted
  std::vector<double> from_answer, from_send;
  for (int k = 5; k < 5 + posts; ++k) {
    auto [a, s] = bench.post_once(k);
    from_answer.push_back(a);
    from_send.push_back(s);
  }

  std::printf("clients: %zu, posts: %d, worker threads: %u\n", clients, posts, std::thread::hardware_concurrency());
  std::printf(
      "200 answer -> last client's textAdded: p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 50 ms at 1,000)\n",
      bench::percentile(from_answer, 0.50) / 1000, bench::percentile(from_answer, 0.99) / 1000,
      *std::max_element(from_answer.begin(), from_answer.end()) / 1000);
  std::printf("POST sent  -> last client's textAdded: p50 %.2f ms, p99 %.2f ms\n",
              bench::percentile(from_send, 0.50) / 1000, bench::percentile(from_send, 0.99) / 1000);
  // Growth divided by the client count: 40,000 KiB over 1,000 clients is 40 KiB per connection.
  std::printf(
      "VmRSS: %ld KiB before, %ld KiB with %zu idle clients: %.1f KiB per connection "
      "(server and client side; target < 64 KiB)\n",
      rss_before, rss_after, clients, static_cast<double>(rss_after - rss_before) / static_cast<double>(clients));
  return 0;
}

// A flood of wrong-password logins against a host that has a password, and
// what it does to everyone else: /api/ping and a download are timed, each on
// its own kept-alive connection, first with no flood, then while LOGINS
// connections each post one wrong password at the same moment.
//   login_flood PORT TOKEN DOWNLOAD_PATH [LOGINS=200] [ROUNDS=5] [SAMPLES=300]
// TOKEN is a valid bearer token for the download. Each round times SAMPLES
// pings and downloads (alternating) without the flood, then as many as fit
// while the flood lasts. Lines:
//   quiet|flood ping|download p50_ms <p50> p99_ms <p99> max_ms <max> n <samples>
//   flood_ms p50 <median flood duration> max <longest>
//   logins <answers> status <code>:<count>...
#include <sys/epoll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.hpp"

namespace {

using bench::Clock;

const char* kWrongLogin = "{\"password\":\"not-the-password\"}";

// Opens every connection first, then sends every login at once and waits
// for every answer. `sent` is raised once all are out, `done` when all are in.
class Flood {
 public:
  Flood(std::uint16_t port, std::size_t n) : port_(port), n_(n) {}

  void run(std::atomic<bool>& sent, std::atomic<bool>& done) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    std::vector<std::string> bufs(n_);
    std::vector<bool> connected(n_, false), answered(n_, false);
    for (std::size_t i = 0; i < n_; ++i) {
      fds.push_back(bench::connect_nonblocking(port_));
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    epoll_event evs[256];
    std::size_t up = 0;
    while (up < n_) {
      if (Clock::now() > deadline) throw std::runtime_error("flood connections did not open");
      int k = ::epoll_wait(ep, evs, 256, 100);
      for (int e = 0; e < k; ++e) {
        auto i = evs[e].data.u64;
        if (connected[i]) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) throw std::runtime_error(std::string("flood connect: ") + std::strerror(err));
        connected[i] = true;
        ++up;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &ev);
      }
    }
    const std::string body = kWrongLogin;
    const std::string req =
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto t0 = Clock::now();
    for (int fd : fds) bench::send_all(fd, req);
    sent = true;
    std::size_t in = 0;
    while (in < n_) {
      if (Clock::now() > deadline) throw std::runtime_error("the flood's logins were not all answered");
      int k = ::epoll_wait(ep, evs, 256, 100);
      for (int e = 0; e < k; ++e) {
        auto i = evs[e].data.u64;
        char tmp[4096];
        for (;;) {
          ssize_t r = ::recv(fds[i], tmp, sizeof tmp, 0);
          if (r > 0) {
            bufs[i].append(tmp, static_cast<std::size_t>(r));
            continue;
          }
          if (r == 0 && !answered[i]) throw std::runtime_error("the server closed a login before answering");
          break;
        }
        int status = 0;
        if (!answered[i] && bench::answer_end(bufs[i], status) > 0) {
          answered[i] = true;
          ++in;
          ++statuses[status];
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        }
      }
    }
    duration_ms = bench::ms_since(t0);
    done = true;
    for (int fd : fds) ::close(fd);
    ::close(ep);
  }

  double duration_ms = 0;
  std::map<int, std::size_t> statuses;

 private:
  std::uint16_t port_;
  std::size_t n_;
};

struct Samples {
  std::vector<double> ping, download;
};

// One ping and one download, each timed, on their own connections.
class Timed {
 public:
  Timed(std::uint16_t port, const std::string& token, const std::string& path)
      : ping_fd_(bench::connect_blocking(port)), dl_fd_(bench::connect_blocking(port)) {
    ping_req_ = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    dl_req_ = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    for (int k = 0; k < 10; ++k) pair(nullptr);  // not counted
  }
  ~Timed() {
    ::close(ping_fd_);
    ::close(dl_fd_);
  }

  void pair(Samples* out) {
    auto t0 = Clock::now();
    int s = ex_.run(ping_fd_, ping_req_);
    double ping = bench::ms_since(t0);
    if (s != 200) throw std::runtime_error("ping answered " + std::to_string(s));
    t0 = Clock::now();
    s = ex_.run(dl_fd_, dl_req_);
    double dl = bench::ms_since(t0);
    if (s != 200) throw std::runtime_error("download answered " + std::to_string(s));
    if (out) {
      out->ping.push_back(ping);
      out->download.push_back(dl);
    }
  }

 private:
  int ping_fd_, dl_fd_;
  std::string ping_req_, dl_req_;
  bench::Exchange ex_;
};

void print(const char* phase, const char* what, const std::vector<double>& v) {
  std::printf("%s %s p50_ms %.3f p99_ms %.3f max_ms %.3f n %zu\n", phase, what, bench::percentile(v, 0.50),
              bench::percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()), v.size());
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::fprintf(stderr, "usage: login_flood PORT TOKEN DOWNLOAD_PATH [LOGINS=200] [ROUNDS=5] [SAMPLES=300]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string token = argv[2], path = argv[3];
  const std::size_t logins = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 200;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
  const int samples = argc > 6 ? std::atoi(argv[6]) : 300;
  bench::raise_fd_limit(logins + 64);

  Samples quiet, flood;
  std::vector<double> durations;
  std::map<int, std::size_t> statuses;
  for (int r = 0; r < rounds; ++r) {
    {
      Timed t(port, token, path);
      for (int k = 0; k < samples; ++k) t.pair(&quiet);
    }
    Timed t(port, token, path);
    Flood f(port, logins);
    std::atomic<bool> sent{false}, done{false};
    std::exception_ptr failed;
    std::thread th([&] {
      try {
        f.run(sent, done);
      } catch (...) {
        failed = std::current_exception();
        sent = done = true;
      }
    });
    while (!sent) std::this_thread::yield();
    // Only the pairs that start and end while the logins are still pending count.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!done && Clock::now() < deadline) {
      Samples one;
      t.pair(&one);
      if (done) break;
      flood.ping.push_back(one.ping[0]);
      flood.download.push_back(one.download[0]);
    }
    th.join();
    if (failed) std::rethrow_exception(failed);
    durations.push_back(f.duration_ms);
    for (auto [code, count] : f.statuses) statuses[code] += count;
  }
  print("quiet", "ping", quiet.ping);
  print("quiet", "download", quiet.download);
  print("flood", "ping", flood.ping);
  print("flood", "download", flood.download);
  std::printf("flood_ms p50 %.1f max %.1f\n", bench::percentile(durations, 0.5),
              *std::max_element(durations.begin(), durations.end()));
  std::size_t total = 0;
  for (auto [code, count] : statuses) total += count;
  std::printf("logins %zu status", total);
  for (auto [code, count] : statuses) std::printf(" %d:%zu", code, count);
  std::printf("\n");
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "login_flood: %s\n", e.what());
  return 1;
}

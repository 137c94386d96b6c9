// Many idle keep-alive connections against a server on 127.0.0.1: what each
// one costs the server in resident memory, and how fast a ping is answered
// while they are all open.
//   idle_conns PORT PATH STEPS PINGS PID...
// PATH is the small GET every connection sends once (then it stays open and
// silent), STEPS the connection counts to stop at (e.g. 0,1000,2500,5000,10000),
// PINGS the sequential GETs of PATH timed at each step on a fresh connection,
// PID the server's processes (their children are counted too: nginx's workers).
// One line per step:
//   STEP <open> rss_kib <server RSS> p50_ms <p50> p99_ms <p99> max_ms <max> lost <closed by the server>
// then "PER_CONN_KIB <(RSS at the last step - RSS at the first) / (its count - the first's)>".
#include <sys/epoll.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_net.hpp"

namespace {

using bench::Clock;

struct Conn {
  int fd = -1;
  bool sent = false;
  bool answered = false;
  bool lost = false;
  std::string buf;
};

class Idle {
 public:
  Idle(std::uint16_t port, std::string request)
      : port_(port), request_(std::move(request)), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Idle() {
    for (auto& c : conns_) ::close(c.fd);
    ::close(ep_);
  }

  // Opens connections until `n` are open and answered, at most kInFlight
  // connecting at once so the listen backlog never overflows.
  void grow_to(std::size_t n) {
    constexpr std::size_t kInFlight = 256;
    conns_.reserve(n);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (answered_ < n) {
      while (conns_.size() < n && conns_.size() - answered_ < kInFlight) {
        Conn c;
        c.fd = bench::connect_nonblocking(port_);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = conns_.size();
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        conns_.push_back(std::move(c));
      }
      if (Clock::now() > deadline) throw std::runtime_error("connections did not all get their answer");
      poll(50);
    }
  }

  // Takes what is pending (a server that drops idle connections shows here).
  void drain() { poll(0); }
  std::size_t lost() const { return lost_; }

 private:
  void poll(int timeout_ms) {
    epoll_event evs[512];
    int n = ::epoll_wait(ep_, evs, 512, timeout_ms);
    for (int i = 0; i < n; ++i) on_event(evs[i].data.u64, evs[i].events);
  }

  void on_event(std::size_t i, std::uint32_t events) {
    Conn& c = conns_[i];
    if (c.lost) return;
    if (!c.sent && (events & EPOLLOUT)) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) throw std::runtime_error(std::string("connect: ") + std::strerror(err));
      bench::send_all(c.fd, request_);
      c.sent = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        if (!c.answered) c.buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        c.lost = true;
        ++lost_;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        if (!c.answered) throw std::runtime_error("the server closed a connection before answering");
        return;
      }
      break;
    }
    if (!c.answered) {
      int status = 0;
      if (bench::answer_end(c.buf, status) == 0) return;
      if (status != 200) throw std::runtime_error("the first request answered " + std::to_string(status));
      c.answered = true;
      ++answered_;
      c.buf.clear();
      c.buf.shrink_to_fit();
    }
  }

  std::uint16_t port_;
  std::string request_;
  int ep_;
  std::vector<Conn> conns_;
  std::size_t answered_ = 0, lost_ = 0;
};

std::vector<double> time_pings(std::uint16_t port, const std::string& request, int count) {
  int fd = bench::connect_blocking(port);
  bench::Exchange ex;
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < 20; ++k) ex.run(fd, request);  // not counted: the connection's first requests
  for (int k = 0; k < count; ++k) {
    auto t0 = Clock::now();
    int status = ex.run(fd, request);
    ms.push_back(bench::ms_since(t0));
    if (status != 200) throw std::runtime_error("ping answered " + std::to_string(status));
  }
  ::close(fd);
  return ms;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 6) {
    std::fprintf(stderr, "usage: idle_conns PORT PATH STEPS PINGS PID...\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::size_t> steps;
  {
    std::stringstream in(argv[3]);
    std::string item;
    while (std::getline(in, item, ',')) steps.push_back(std::strtoul(item.c_str(), nullptr, 10));
  }
  const int pings = std::atoi(argv[4]);
  std::vector<int> pids;
  for (int i = 5; i < argc; ++i) pids.push_back(std::atoi(argv[i]));
  bench::raise_fd_limit((steps.empty() ? 0 : *std::max_element(steps.begin(), steps.end())) + 256);

  Idle idle(port, request);
  time_pings(port, request, 200);  // warm the server's paths before the first reading
  long first_rss = 0, last_rss = 0;
  std::size_t first_n = 0, last_n = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    idle.grow_to(steps[s]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server settle
    idle.drain();
    const long rss = bench::tree_rss_kib(pids);
    auto ms = time_pings(port, request, pings);
    idle.drain();
    std::printf("STEP %zu rss_kib %ld p50_ms %.3f p99_ms %.3f max_ms %.3f lost %zu\n", steps[s], rss,
                bench::percentile(ms, 0.50), bench::percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()),
                idle.lost());
    std::fflush(stdout);
    if (s == 0) first_rss = rss, first_n = steps[s];
    last_rss = rss, last_n = steps[s];
  }
  if (last_n > first_n)
    std::printf("PER_CONN_KIB %.3f\n",
                static_cast<double>(last_rss - first_rss) / static_cast<double>(last_n - first_n));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "idle_conns: %s\n", e.what());
  return 1;
}

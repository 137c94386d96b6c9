#pragma once
// Small socket helpers shared by the bench drivers that talk to a server over
// loopback with many sockets at once (fanout_bench, idle_conns, login_flood):
// descriptor limits, non-blocking and blocking connects, one blocking HTTP/1.1
// exchange on a kept-alive connection, resident memory of a process tree, and
// percentiles. Bench code: failures throw and end the program.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Raises RLIMIT_NOFILE to at least `need`: the soft limit up to the hard one,
// and the hard one too where the process may (root).
inline void raise_fd_limit(std::size_t need) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < need) {
    rlimit want{need, need};
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < need) {
    std::fprintf(stderr, "RLIMIT_NOFILE is %llu, need %zu\n", static_cast<unsigned long long>(lim.rlim_cur), need);
    std::exit(1);
  }
}

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int connect_nonblocking(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  return fd;
}

inline int connect_blocking(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};  // a server that stops answering ends the run instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  return fd;
}

// Writes all of `bytes`; on a non-blocking socket it spins while the buffer is
// full (requests here are small, so it never does for long).
inline void send_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::yield();
    } else {
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
  }
}

// Where a complete HTTP/1.1 answer with a content-length ends in `buf`
// (0: not complete yet). `status` gets its status code.
inline std::size_t answer_end(std::string_view buf, int& status) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string head(buf.substr(0, end));
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t length = 0;
  if (auto p = head.find("\ncontent-length:"); p != std::string::npos)
    length = std::strtoull(head.c_str() + p + 16, nullptr, 10);
  if (buf.size() < end + 4 + length) return 0;
  status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  return end + 4 + length;
}

// One request on a blocking kept-alive connection; reads the whole answer
// (body discarded) and gives its status. The body is counted, never kept.
class Exchange {
 public:
  int run(int fd, std::string_view request) {
    send_all(fd, request);
    head_.clear();
    std::size_t body_left = 0;
    int status = 0;
    bool in_body = false;
    for (;;) {
      ssize_t n = ::recv(fd, buf_.data(), buf_.size(), 0);
      if (n <= 0) throw std::runtime_error(n == 0 ? "server closed the connection" : std::strerror(errno));
      std::size_t got = static_cast<std::size_t>(n);
      if (!in_body) {
        head_.append(buf_.data(), got);
        auto end = head_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string lower = head_.substr(0, end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        status = std::atoi(lower.c_str() + 9);
        std::size_t length = 0;
        if (auto p = lower.find("\ncontent-length:"); p != std::string::npos)
          length = std::strtoull(lower.c_str() + p + 16, nullptr, 10);
        std::size_t have = head_.size() - (end + 4);
        if (have > length) throw std::runtime_error("more bytes than the answer holds (pipelining is not used)");
        body_left = length - have;
        in_body = true;
      } else {
        if (got > body_left) throw std::runtime_error("more bytes than the answer holds");
        body_left -= got;
      }
      if (in_body && body_left == 0) return status;
    }
  }

 private:
  std::vector<char> buf_ = std::vector<char>(256 * 1024);
  std::string head_;
};

inline long status_kib(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t k = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, k, key) == 0 && line.size() > k && line[k] == ':')
      return std::strtol(line.c_str() + k + 1, nullptr, 10);
  }
  return 0;
}

// `pid` and its children (nginx: the master and its workers).
inline std::vector<int> process_tree(int pid) {
  std::vector<int> out{pid};
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/children");
      int child = 0;
      while (f >> child) out.push_back(child);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Summed VmRSS in KiB of the given processes and their children.
inline long tree_rss_kib(const std::vector<int>& roots) {
  long sum = 0;
  for (int root : roots)
    for (int p : process_tree(root)) sum += status_kib(p, "VmRSS");
  return sum;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace bench

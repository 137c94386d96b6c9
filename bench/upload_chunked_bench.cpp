// A large chunked upload over loopback to the in-process server: throughput
// and peak resident memory growth, with one chunk stream and with several at
// once. Run by hand:
//   upload_chunked_bench [--size-mib N] [--chunk-mib N] [--streams a,b,...]
// The client streams every chunk from one small buffer, so the memory figure
// is the server's own (plus a few client pages).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "server/uploads.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;

namespace {

// Scans /proc/self/status for the "VmHWM:" line and lets stoull skip the blanks and stop at the "
// kB" unit; it gives 0 when no such line is found.
std::uint64_t vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// Same scan for "VmRSS:". run_upload reads it just before resetting the peak, so peak minus this
// value is the growth of one upload.
std::uint64_t vm_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// Resets the peak to the current resident size (Linux >= 4.0).
void reset_hwm() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A blocking loopback connection that keeps its own receive buffer in_, so bytes read beyond one
// answer wait there for the next read_answer. It cannot be copied because the destructor closes
// fd_.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
    // Turns off Nagle's algorithm so the small header and stamp writes of a chunk are not held
    // back waiting for an acknowledgement.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // send may write fewer bytes than asked, so the loop keeps going until all n are out.
  // MSG_NOSIGNAL makes a closed peer show up as an error, not as SIGPIPE.
  void send_all(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send failed");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  // One answer: status and body (the server always sends Content-Length).
  std::pair<int, std::string> read_answer() {
    for (;;) {
      auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t len = 0;
        // Only these two spellings are matched, and only within the header block. Both are 16
        // characters long, which is the offset used on the next line.
        auto cl = in_.find("content-length: ");
        if (cl == std::string::npos || cl > end) cl = in_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoull(in_.substr(cl + 16));
        while (in_.size() < end + 4 + len) fill();
        // The three status digits follow "HTTP/1.1 ", which is 9 characters.
        int status = std::stoi(in_.substr(9, 3));
        std::string body = in_.substr(end + 4, len);
        // Only this answer is erased, so any bytes of a later answer stay in in_.
        in_.erase(0, end + 4 + len);
        return {status, body};
      }
      fill();
    }
  }

 private:
  // One recv of at most 4096 bytes. A close or an error throws, so read_answer never waits on a
  // dead socket.
  void fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    in_.append(buf, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string in_;
};

// Sends one complete request with a Content-Length taken from the body, then blocks for its single
// answer on the same connection.
std::pair<int, std::string> request(Conn& c, std::string_view method, std::string_view target, std::string_view body,
                                    std::string_view type = "application/json") {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                method, target, type, body.size());
  req += body;
  c.send_all(req.data(), req.size());
  return c.read_answer();
}

// One 256 KiB buffer is reused for every chunk body, so the client's memory does not grow with the
// chunk size.
constexpr std::size_t kPattern = 256 * 1024;

// Sends chunk `index`: its index stamped in the first 8 bytes, then the pattern.
void send_chunk(Conn& c, const std::string& id, std::uint64_t index, std::uint64_t len,
                const std::vector<char>& pattern) {
  std::string head = fmt::format(
      "POST /api/upload/{}/chunk/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: {}\r\n\r\n",
      id, index, len);
  c.send_all(head.data(), head.size());
  char stamp[8];
  // The index is copied in host byte order. The check after complete reads it back in the same
  // order. A chunk shorter than 8 bytes carries only part of the stamp.
  std::memcpy(stamp, &index, sizeof stamp);
  std::uint64_t sent = std::min<std::uint64_t>(8, len);
  c.send_all(stamp, sent);
  while (sent < len) {
    // With 4 MiB chunks, the 8 stamp bytes are followed by 16 sends: 15 of 262,144 bytes and a
    // last one of 262,136 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pattern.size(), len - sent));
    c.send_all(pattern.data(), n);
    sent += n;
  }
  auto [status, body] = c.read_answer();
  if (status != 200) throw std::runtime_error(fmt::format("chunk {}: {} {}", index, status, body));
}

struct Result {
  double seconds = 0;
  std::uint64_t hwm_growth_kib = 0;
};

// Runs init on a control connection, has `streams` threads send chunks on connections of their
// own, then calls complete, checks every chunk's position, and deletes the file. The timing covers
// the chunks and complete.
Result run_upload(TestServer& s, std::uint64_t size, std::uint64_t chunk, int streams, int round) {
  std::vector<char> pattern(kPattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 3);

  Conn control(s.port());
  std::string name = fmt::format("bench-{}-{}.bin", streams, round);
  auto [st, body] = request(control, "POST", "/api/upload/init",
                            fmt::format(R"({{"name":"{}","size":{},"chunkSize":{}}})", name, size, chunk));
  if (st != 200) throw std::runtime_error("init: " + body);
  auto v = boost::json::parse(body).as_object();
  std::string id(v.at("uploadId").as_string());
  // The chunk count comes from the server's answer. If it reports 256 for 1024 MiB in 4 MiB
  // chunks, the last chunk is 1024 - 255*4 = 4 MiB.
  auto count = v.at("chunkCount").to_number<std::uint64_t>();

  // The resident size is read before the peak reset, and growth is the peak minus this value
  // (floored at 0 on return).
  std::uint64_t before = vm_rss_kib();
  reset_hwm();
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < streams; ++w) {
    workers.emplace_back([&] {
      try {
        Conn c(s.port());
        // fetch_add gives each index to exactly one thread, so chunks from different streams reach
        // the server out of order. A thread stops when it draws an index at or past count.
        for (std::uint64_t i; (i = next.fetch_add(1)) < count;) {
          std::uint64_t len = i + 1 == count ? size - i * chunk : chunk;
          send_chunk(c, id, i, len, pattern);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "stream failed: %s\n", e.what());
        // The other threads keep draining indexes. The failure is only raised after every thread
        // has been joined.
        failed = true;
      }
    });
  }
  for (auto& t : workers) t.join();
  if (failed) throw std::runtime_error("upload failed");
  auto [cst, cbody] = request(control, "POST", "/api/upload/" + id + "/complete", "");
  auto t1 = std::chrono::steady_clock::now();
  if (cst != 200) throw std::runtime_error("complete: " + cbody);
  // The peak is read after complete, so the memory used by completing the upload is included.
  std::uint64_t peak = vm_hwm_kib();

  // Every chunk landed at its own offset.
  auto file = s.state()->registry()->find_file(std::string(boost::json::parse(cbody).at("file").at("id").as_string()));
  int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
  // The stamp at offset i*chunk must equal i, which shows that every chunk was written by its
  // index whatever its arrival order.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t stamp = 0;
    if (::pread(fd, &stamp, sizeof stamp, static_cast<off_t>(i * chunk)) != sizeof stamp || stamp != i)
      throw std::runtime_error(fmt::format("chunk {} misplaced", i));
  }
  ::close(fd);
  // Removes the file's directory and its registry entry so rounds do not pile up data on disk or
  // in the catalogue.
  std::filesystem::remove_all(file->path.parent_path());
  s.state()->registry()->remove_file(file->id);

  return {std::chrono::duration<double>(t1 - t0).count(), peak > before ? peak - before : 0};
}

// Splits on commas into ints. For the last item find gives npos, so substr takes the rest of the
// string. An empty item such as in "1,,4" makes stoi throw.
std::vector<int> parse_list(const std::string& s) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto comma = s.find(',', pos);
    out.push_back(std::stoi(s.substr(pos, comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024, chunk_mib = 4;
  std::vector<int> streams = {1, 4};
  int rounds = 3;
  // Options are read in flag/value pairs. An unknown flag is skipped together with its value, and
  // a flag left at the end with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    else if (a == "--chunk-mib") chunk_mib = std::stoull(argv[i + 1]);
    else if (a == "--streams") streams = parse_list(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  // Converts MiB to bytes by shifting, for example 4 << 20 = 4,194,304.
  const std::uint64_t size = size_mib << 20, chunk = chunk_mib << 20;

  TestServer server;
  // Warm the runtime, the pool and the allocator so the first round is not charged for them.
  run_upload(server, 8 * chunk, chunk, streams.back(), -1);

  std::printf("chunked upload of %llu MiB in %llu MiB chunks over loopback (%d rounds each)\n",
              static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(chunk_mib), rounds);
  // Each stream count gets `rounds` fresh uploads on the same server. The MiB/s figure is size_mib
  // divided by the measured seconds.
  for (int n : streams) {
    for (int r = 0; r < rounds; ++r) {
      Result res = run_upload(server, size, chunk, n, r);
      std::printf("  %d stream%s  round %d: %7.3f s  %8.1f MiB/s  peak RSS growth %6.1f MiB\n", n, n == 1 ? " " : "s",
                  r + 1, res.seconds, static_cast<double>(size_mib) / res.seconds,
                  static_cast<double>(res.hwm_growth_kib) / 1024.0);
      std::fflush(stdout);
    }
  }
  return 0;
}

// One-shot multipart upload throughput and memory, against the in-process
// server over loopback. The client generates the body as it sends it, so the
// process's peak RSS growth is the server's (plus a fixed client buffer).
//
// The route takes at most 104 MiB per request and 100 MiB per part, so 1 GiB
// goes as several requests:
//   upload_multipart_bench                 1 GiB as ten requests of two parts each (default)
//   upload_multipart_bench --repeat N      one request with a single 100 MiB part, N times
// Peak RSS growth is VmHWM after the run minus VmRSS before it (the peak is
// reset through /proc/self/clear_refs first). Target: < 32 MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/test_server.hpp"

namespace {

using harbolite::testing::TestServer;
namespace fs = std::filesystem;

constexpr std::string_view kBoundary = "----benchBoundary7MA4YWxkTrZu0gW";
constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string part_head(std::size_t i) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench-" +
         std::to_string(i) + ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// One POST /api/upload with parts of the given sizes; the data comes from a
// fixed pattern buffer. Returns the answer's status.
int upload(std::uint16_t port, const std::vector<std::uint64_t>& sizes, const std::string& pattern) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) length += part_head(i).size() + sizes[i] + 2;
  const std::string tail = "--" + std::string(kBoundary) + "--\r\n";
  length += tail.size();

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) throw std::runtime_error("connect");

  send_all(fd,
           "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=" +
               std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    send_all(fd, part_head(i));
    for (std::uint64_t left = sizes[i]; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern.size()));
      send_all(fd, std::string_view(pattern).substr(0, n));
      left -= n;
    }
    send_all(fd, "\r\n");
  }
  send_all(fd, tail);

  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer.size() < 12) throw std::runtime_error("no answer");
  int status = std::atoi(answer.c_str() + 9);
  if (status != 200) std::fprintf(stderr, "answer: %s\n", answer.c_str());
  return status;
}

void clear_folder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::atoi(argv[++i]);
  }
  ::setenv("HARBOLITE_LOG", "warn", 1);
  harbolite::log::init_from_env(true);

  // The plan: request -> part sizes.
  std::vector<std::vector<std::uint64_t>> plan;
  if (repeat > 0) {
    for (int r = 0; r < repeat; ++r) plan.push_back({104'857'600});
  } else {
    const std::uint64_t total = 1ull << 30;
    const std::size_t parts = 20;  // ten requests of two parts, each part under 100 MiB
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < parts; ++i) sizes.push_back(total / parts + (i < total % parts ? 1 : 0));
    for (std::size_t r = 0; r < parts / 2; ++r) plan.push_back({sizes[2 * r], sizes[2 * r + 1]});
  }

  std::string pattern(1 * kMiB, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);

  TestServer server;
  // Warm up the server's threads and pools with a small upload.
  if (upload(server.port(), {4096}, pattern) != 200) return 1;
  clear_folder(server.upload_dir());

  reset_peak_rss();
  const std::uint64_t rss_before = status_kib("VmRSS:");
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& sizes : plan) {
    if (upload(server.port(), sizes, pattern) != 200) return 1;
    for (auto s : sizes) bytes += s;
    clear_folder(server.upload_dir());  // keep the disk from filling
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t hwm = status_kib("VmHWM:");

  std::printf("mode: %s\n",
              repeat > 0 ? "one 100 MiB part per request, repeated" : "1 GiB as ten requests of two parts");
  std::printf("requests: %zu, file bytes: %llu (%.1f MiB)\n", plan.size(), static_cast<unsigned long long>(bytes),
              static_cast<double>(bytes) / kMiB);
  std::printf("time: %.2f s, throughput: %.1f MiB/s (including the clean-up of each request's files)\n", secs,
              static_cast<double>(bytes) / kMiB / secs);
  std::printf("VmRSS before: %llu KiB, VmHWM after: %llu KiB, peak RSS growth: %.1f MiB (target < 32 MiB)\n",
              static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(hwm),
              static_cast<double>(hwm - std::min(hwm, rss_before)) / 1024.0);
  return 0;
}

// Files that are there but cannot be opened now: with every descriptor of the
// process taken (the server runs in it), a download, a one-shot upload, a
// chunked upload's start and its chunk answer 503 with a reason and
// Retry-After, never "not found"; once descriptors are back the same request
// succeeds.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;

namespace {

// Every descriptor this process may still open, until destroyed: the soft
// limit is lowered to just above the highest one in use and the rest filled.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ::setrlimit(RLIMIT_NOFILE, &low);
    // The server may still be closing the sockets of the requests before:
    // each descriptor it frees is taken too, until none came free for a while.
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = quiet_since + std::chrono::seconds(3);
    for (auto now = quiet_since; now - quiet_since < std::chrono::milliseconds(300) && now < give_up;
         now = std::chrono::steady_clock::now()) {
      bool took = false;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0; took = true) fds_.push_back(fd);
      if (took) quiet_since = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DescriptorsTaken() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

constexpr std::string_view kBoundary = "open-failure-boundary";
std::string one_file_multipart(std::string_view name, std::string_view data) {
  return fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{1}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n{2}\r\n--{0}--\r\n",
      kBoundary, name, data);
}

std::string json_string(const std::string& body, std::string_view key) {
  return std::string(boost::json::parse(body).at(key).as_string());
}

TEST(OpenFailure, OutOfDescriptorsIsATemporaryFailureForEveryRouteThatOpensAFile) {
#ifdef HARBOLITE_SANITIZED
  // UBSan's vptr check opens a pipe of its own; with every descriptor taken it
  // reports an invalid vptr on a sound object.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  TestServer s;
  const auto dir = s.upload_dir();
  { std::ofstream(dir / "there.bin", std::ios::binary) << "bytes that are there"; }
  s.share("there", "there.bin", dir / "there.bin");
  const HeaderList auth = {{"Authorization", s.bearer()}};
  const HeaderList json = {{"Authorization", s.bearer()}, {"Content-Type", "application/json"}};
  const HeaderList octets = {{"Authorization", s.bearer()}, {"Content-Type", "application/octet-stream"}};
  const HeaderList multipart = {{"Authorization", s.bearer()},
                                {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}};

  // A chunked upload begun while descriptors were there, for its chunk.
  HttpResponse begun = http_request(s.port(), "POST", "/api/upload/init", json, R"({"name":"c.bin","size":5})");
  ASSERT_EQ(begun.status, 200) << begun.body;
  const std::string chunk_target = "/api/upload/" + json_string(begun.body, "uploadId") + "/chunk/0";

  struct Case {
    std::string what, method, target;
    HeaderList headers;
    std::string body;
    std::string reason;  // the start of the 503's text
  };
  const std::vector<Case> cases = {
      {"download", "GET", "/api/file/there", auth, "", "open: "},
      {"one-shot upload", "POST", "/api/upload", multipart, one_file_multipart("u.bin", "upload"), "create: "},
      {"chunked init", "POST", "/api/upload/init", json, R"({"name":"n.bin","size":9})", "create partial: "},
      {"chunk", "POST", chunk_target, octets, "12345", "open partial: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection conn(s.port());  // accepted while descriptors are there
    ASSERT_EQ(conn.request("GET", "/api/ping").body, "pong");
    std::optional<HttpResponse> refused;
    {
      DescriptorsTaken taken;
      refused = conn.request(c.method, c.target, c.headers, c.body);
    }
    EXPECT_EQ(refused->status, 503u) << refused->body;
    EXPECT_TRUE(refused->body.starts_with(c.reason)) << refused->body;
    EXPECT_NE(refused->body.find("Too many open files"), std::string::npos) << refused->body;
    EXPECT_EQ(refused->header("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_TRUE(refused->header("retry-after").has_value());

    HttpResponse again = http_request(s.port(), c.method, c.target, c.headers, c.body);
    EXPECT_EQ(again.status, 200u) << again.body;
  }
  EXPECT_EQ(http_request(s.port(), "GET", "/api/file/there", auth).body, "bytes that are there");
}

}  // namespace

#endif

// Clients that go away, stall or never read: the server keeps serving the
// others, drops stalled peers after its limits, and stops within its grace
// period, letting go of every socket and of its state. Also the small HTTP
// rules a strict client checks (Date, Allow, keep-alive, transfer codings).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "http/limits.hpp"
#include "server/uploads.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A sparse file: large enough that a client that stops reading stalls the
// server's sends, without writing it to disk.
std::filesystem::path big_file(TestServer& s, std::uintmax_t size) {
  auto p = s.upload_dir() / "big.bin";
  { std::ofstream(p, std::ios::binary); }
  std::filesystem::resize_file(p, size);
  return p;
}

std::string get_file(const TestServer& s, std::string_view id, std::string_view range = {}) {
  std::string req =
      "GET /api/file/" + std::string(id) + " HTTP/1.1\r\nHost: t\r\nAuthorization: " + s.bearer() + "\r\n";
  if (!range.empty()) req += "Range: " + std::string(range) + "\r\n";
  return req + "\r\n";
}

std::string sync_handshake(const TestServer& s) {
  return "GET /api/sync?token=" + s.owner_token() +
         " HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

void flood_events(TestServer& s, int count, std::size_t bytes) {
  auto st = s.state();
  for (int i = 0; i < count; ++i) {
    auto t = std::make_shared<TextItem>();
    t->id = "t" + std::to_string(i);
    t->content = std::string(bytes, 'x');
    t->uploader_ip = "127.0.0.1";
    st->events()->send(SyncEvent::text_added(std::move(t)));
  }
}

// Reads one answer from the raw connection (a bounded wait).
HttpResponse answer(HttpConnection& c) {
  auto r = c.read_response(5s);
  if (!r) throw std::runtime_error("no answer");
  return *r;
}

}  // namespace

TEST(Hardening, DownloadsAbortedPartWayLeaveTheServerServing) {
  TestServer s;
#ifndef _WIN32  // Winsock raises no signal for a vanished peer
  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);  // a vanished peer is an error, never a signal
#endif

  s.share("big", "big.bin", big_file(s, 64u << 20));
  // Whole and ranged, closed plainly (FIN) and with a reset, as browsers,
  // aria2c -x2 and wget -c do when they cancel or seek.
  for (std::string_view range : {"", "bytes=1000-", "bytes=-33554432", "bytes=0-9,20-29"}) {
    for (bool reset : {false, true}) {
      for (int round = 0; round < 3; ++round) {
        HttpConnection c(s.port());
        c.send_raw(get_file(s, "big", range));
        ASSERT_TRUE(c.wait_data(5s)) << range;
        if (reset) c.reset_on_close();
        c.close();
      }
    }
  }
  EXPECT_EQ(s.get("/api/ping").body, "pong");
  auto whole = s.get("/api/file/big", {{"Authorization", s.bearer()}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 64u << 20);
}

TEST(Hardening, StopAnswersWithinTheGraceWhateverTheClientsDoAndReleasesTheState) {
  TestServer s({.limits = {.stop_grace = 1s}});
  s.share("big", "big.bin", big_file(s, 256u << 20));
  auto init = s.post_json("/api/upload/init", R"({"name":"u.bin","size":1000000,"chunkSize":262144})",
                          {{"Authorization", s.bearer()}});
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string upload_id(boost::json::parse(init.body).at("uploadId").as_string());

  HttpConnection login(s.port());  // declares 100 bytes, sends 4
  login.send_raw(
      "POST /api/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"pa");
  HttpConnection chunk(s.port());  // a chunk body that stops half-way
  chunk.send_raw("POST /api/upload/" + upload_id + "/chunk/0 HTTP/1.1\r\nHost: t\r\nAuthorization: " + s.bearer() +
                 "\r\nContent-Length: 262144\r\n\r\n" + std::string(1000, 'a'));
  HttpConnection download(s.port());  // a paused download: never reads
  download.limit_receive_buffer();
  download.send_raw(get_file(s, "big"));
  ASSERT_TRUE(download.wait_data(5s));
  HttpConnection sync(s.port());  // a live-sync client that never reads
  sync.limit_receive_buffer();
  sync.send_raw(sync_handshake(s));
  ASSERT_EQ(answer(sync).status, 101);
  flood_events(s, 200, 64 * 1024);  // more than its socket holds
  HttpConnection idle(s.port());    // connected, nothing sent

  std::weak_ptr<ServerState> state = s.state();
  auto took = s.stop_within(10s);
  ASSERT_TRUE(took);
  EXPECT_LT(*took, 1s + 3s);
  for (auto* c : {&login, &chunk, &download, &sync, &idle}) EXPECT_TRUE(c->closed_by_peer(5s));
  EXPECT_TRUE(eventually([&] { return state.expired(); }, 5s));
}

TEST(Hardening, IdleStopIsImmediate) {
  TestServer s;
  HttpConnection kept(s.port());
  ASSERT_EQ(kept.request("GET", "/api/ping").body, "pong");  // kept alive, waiting for a next request
  HttpConnection silent(s.port());
  auto took = s.stop_within(10s);
  ASSERT_TRUE(took);
  EXPECT_LT(*took, http::kStopGrace);  // nobody is mid-request: no grace is waited
  EXPECT_TRUE(kept.closed_by_peer(2s));
  EXPECT_TRUE(silent.closed_by_peer(2s));
}

TEST(Hardening, HalfSentHeaderAndIdleKeepAliveCloseAfterTheirLimitsWhileOthersAreServed) {
  TestServer s({.limits = {.header = 1s, .idle = 1s}});
  const auto begin = Clock::now();
  HttpConnection half(s.port());
  half.send_raw("GET /api/ping HTTP/1.1\r\nHost: t\r\n");  // and no more
  HttpConnection kept(s.port());
  ASSERT_EQ(kept.request("GET", "/api/ping").body, "pong");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get("/api/ping").body, "pong");
  EXPECT_TRUE(half.closed_by_peer(5s));
  EXPECT_GE(Clock::now() - begin, 900ms);  // closed by the deadline, not at once
  EXPECT_TRUE(kept.closed_by_peer(5s));
  EXPECT_EQ(s.get("/api/ping").body, "pong");
}

TEST(Hardening, StalledBodyFailsAfterItsLimit) {
  TestServer s({.limits = {.body_read = 1s}});
  HttpConnection c(s.port());
  c.send_raw("POST /api/text HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"co");
  EXPECT_TRUE(c.closed_by_peer(5s));
  EXPECT_EQ(s.get("/api/ping").body, "pong");
}

// Every byte comes well within the per-wait limit: only a deadline for the
// whole body ends a body that trickles; one sent above the minimum rate lasts
// past the grace and is served.
TEST(Hardening, BodyHasADeadlineForTheWholeOfItNotOnlyPerWait) {
  TestServer s({.limits = {.body_read = 3s, .body_grace = 1s, .body_min_rate = 1000}});
  struct Case {
    std::string what;
    std::size_t piece;  // bytes sent every 250 ms
    bool served;
  };
  const std::string content(3000, 'x');
  const std::string body = R"({"content":")" + content + R"("})";
  for (const Case& c : {Case{"a byte at a time", 1, false}, Case{"2,000 bytes a second", 500, true}}) {
    SCOPED_TRACE(c.what);
    HttpConnection conn(s.port());
    conn.send_raw("POST /api/text HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    bool closed = false;
    const auto begin = Clock::now();
    // A trickle of 40 bytes over 10 s: each within the 3 s per wait, all far past the grace.
    for (std::size_t sent = 0; sent < body.size() && !closed && Clock::now() - begin < 10s; sent += c.piece) {
      try {
        conn.send_raw(std::string_view(body).substr(sent, c.piece));
      } catch (const std::exception&) {
        closed = true;
        break;
      }
      closed = conn.closed_by_peer(250ms);
    }
    if (c.served) {
      EXPECT_FALSE(closed);
      auto res = conn.read_response(5s);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
      EXPECT_GT(Clock::now() - begin, 1s) << "the body lasted past the grace";
    } else {
      EXPECT_TRUE(closed) << "a body a byte at a time was not cut off while it trickled";
    }
  }
}

TEST(Hardening, SyncClientThatDoesNotReadIsDroppedWhileOthersAreFed) {
  TestServer s({.limits = {.sync_write = 1s}});
  HttpConnection stuck(s.port());
  stuck.limit_receive_buffer();
  stuck.send_raw(sync_handshake(s));
  ASSERT_EQ(answer(stuck).status, 101);
  WsClient reader(s.port(), "/api/sync?token=" + s.owner_token());
  ASSERT_TRUE(reader.read_text(5s));  // hello

  constexpr int kEvents = 150;  // more than the stuck socket's buffers hold
  std::thread sender([&] { flood_events(s, kEvents, 64 * 1024); });
  int got = 0;
  while (got < kEvents) {
    auto t = reader.read_text(10s);
    if (!t) break;
    if (t->find("\"textAdded\"") != std::string::npos) ++got;
  }
  sender.join();
  EXPECT_EQ(got, kEvents);
  EXPECT_TRUE(stuck.closed_by_peer(10s));
}

TEST(Hardening, HttpRulesStrictClientsCheck) {
  TestServer s;
  {  // HTTP/1.0 asking to be kept alive is told so, and kept
    HttpConnection c(s.port());
    c.send_raw("GET /api/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = answer(c);
    EXPECT_EQ(r.body, "pong");
    EXPECT_EQ(r.header("connection").value_or(""), "keep-alive");
    c.send_raw("GET /api/ping HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer(c).body, "pong");
    EXPECT_TRUE(c.closed_by_peer(5s));  // plain HTTP/1.0: closed after the answer
  }
  struct Refused {
    std::string request;
    int status;
  };
  const Refused refused[] = {
      {"POST /api/text HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /api/text HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /api/text HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST /api/text HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       501},
  };
  for (const auto& c : refused) {
    HttpConnection conn(s.port());
    conn.send_raw(c.request);
    auto r = answer(conn);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_TRUE(r.header("date")) << c.request;
    EXPECT_TRUE(conn.closed_by_peer(5s)) << c.request;
  }
  {  // plain chunked is read
    HttpConnection c(s.port());
    c.send_raw("POST /api/text HTTP/1.1\r\nHost: t\r\nAuthorization: " + s.bearer() +
               "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
               "6\r\n{\"cont\r\n9\r\nent\":\"x\"}\r\n0\r\n\r\n");
    EXPECT_EQ(answer(c).status, 200);
  }
  auto ping = s.get("/api/ping");
  ASSERT_TRUE(ping.header("date"));
  EXPECT_TRUE(ping.header("date")->ends_with(" GMT"));
  EXPECT_EQ(s.get("http://127.0.0.1/api/ping").body, "pong");  // absolute form, routed by its path
  EXPECT_EQ(s.get("http://127.0.0.1/api/list").status, 200);

  struct NotAllowed {
    std::string method, target, allow;
  };
  const NotAllowed not_allowed[] = {
      {"POST", "/api/nothing", "GET, HEAD"},
      {"PUT", "/api/text", "POST"},
      {"DELETE", "/api/list", "GET, HEAD"},
      {"POST", "/api/upload/x", "GET, HEAD, DELETE"},
  };
  for (const auto& c : not_allowed) {
    auto r = http_request(s.port(), c.method, c.target, {{"Authorization", s.bearer()}});
    EXPECT_EQ(r.status, 405) << c.target;
    EXPECT_EQ(r.header("allow").value_or(""), c.allow) << c.target;
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "*") << c.target;
  }

  HttpConnection ws(s.port());
  ws.send_raw(sync_handshake(s));
  auto up = answer(ws);
  EXPECT_EQ(up.status, 101);
  EXPECT_EQ(up.header("server").value_or(""), "Harbolite");  // no library name or version
  EXPECT_TRUE(up.header("date"));
}

TEST(Hardening, HeadOfAFileWritesNoDownloadRow) {
  TestServer s;
  auto path = s.upload_dir() / "h.txt";
  { std::ofstream(path) << "hello"; }
  s.share("h", "h.txt", path);
  auto head = http_request(s.port(), "HEAD", "/api/file/h", {{"Authorization", s.bearer()}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length").value_or(""), "5");
  auto rows = [&] {
    int n = 0;
    for (auto& row : s.state()->registry()->list_audit(100, 0)) n += row.kind == "download";
    return n;
  };
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(s.get("/api/file/h", {{"Authorization", s.bearer()}}).body, "hello");
  EXPECT_EQ(rows(), 1);
}

TEST(Hardening, ChunkCountPast32BitsIsRefused) {
  TestServer s;
  // 2^50 bytes in 256 KiB chunks: 2^32 chunks, one more than an index holds.
  auto r = s.post_json("/api/upload/init", R"({"name":"huge.bin","size":1125899906842624,"chunkSize":262144})",
                       {{"Authorization", s.bearer()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "size 过大：分片数 4294967296 超过 4294967295");
  EXPECT_TRUE(s.state()->uploads()->empty());
}

TEST(Hardening, FileNotInThePageCacheIsSentWhole) {
  TestServer s;
  auto path = s.upload_dir() / "cold.bin";
  std::string bytes(8u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  { std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }
#ifndef _WIN32  // Windows offers a process no way to drop a file from the cache
  // Written out and dropped from the cache: the sends read from the disk, on the pool.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
#endif
  s.share("cold", "cold.bin", path);
  auto r = s.get("/api/file/cold", {{"Authorization", s.bearer()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == bytes);
  r = s.get("/api/file/cold", {{"Authorization", s.bearer()}, {"Range", "bytes=1000-"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == bytes.substr(1000));
}

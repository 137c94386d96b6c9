// Live sync over a real websocket: the handshake refusals, hello first, the
// event stream, pings, the auth check, lag, the frame limit and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "http/limits.hpp"
#include "server/channel.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;
using namespace std::chrono_literals;
using Msg = WsClient::Message;

namespace {

HeaderList host(TestServer& s) { return {{"Authorization", s.bearer()}}; }

std::string post_text(TestServer& s, std::string_view content) {
  auto r = s.post_json("/api/text", boost::json::serialize(boost::json::object{{"content", content}}), host(s));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.body;
}

std::string id_of(const std::string& item_json) {
  return std::string(boost::json::parse(item_json).at("id").as_string());
}

std::string hello_of(TestServer& s) {
  return R"({"type":"hello","startedAt":)" + std::to_string(s.state()->started_at()) + "}";
}

FilePtr share_file(TestServer& s, const std::string& id) {
  auto dir = s.upload_dir() / id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f.txt") << "data";
  FileRecord rec;
  rec.id = id;
  rec.name = "f.txt";
  rec.size = 4;
  rec.mime = "text/plain";
  rec.uploader_ip = "127.0.0.1";
  rec.created_at = 1700000000;
  rec.path = dir / "f.txt";
  return s.state()->registry()->add_file(rec).value();
}

// The next message that is not a ping.
Msg next(WsClient& c, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return {Msg::timeout, {}};
    Msg m = c.read(left);
    if (m.kind != Msg::ping) return m;
  }
}

std::string text_of(const Msg& m) {
  EXPECT_EQ(m.kind, Msg::text) << "message kind " << m.kind;
  return m.data;
}

std::string type_of(const std::string& json) { return std::string(boost::json::parse(json).at("type").as_string()); }

}  // namespace

TEST(SyncUpgrade, RefusalsBeforeAnyUpgrade) {
  TestServer s;
  const HeaderList full = {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    const char* what;
    HeaderList headers;
    const char* body;
  };
  const char* conn = "Connection header did not include 'upgrade'";
  const char* upg = "`Upgrade` header did not include 'websocket'";
  const char* ver = "`Sec-WebSocket-Version` header did not include '13'";
  const Case cases[] = {
      {"no upgrade headers", {}, conn},
      {"keep-alive only", {{"Connection", "keep-alive"}}, conn},
      {"a longer token is no match", {{"Connection", "noupgrade"}, {"Upgrade", "websocket"}}, conn},
      {"no Upgrade header", {{"Connection", "keep-alive, Upgrade"}}, upg},
      {"another protocol", {{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, upg},
      {"no version", {{"Connection", "upgrade"}, {"Upgrade", "websocket"}}, ver},
      {"version 8", {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"}}, ver},
      {"no key",
       {{"Connection", "upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}},
       "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection conn_(s.port());
    auto r = conn_.request("GET", "/api/sync", c.headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  {
    HttpConnection head(s.port());
    EXPECT_EQ(head.request("HEAD", "/api/sync", full).status, 405);
  }
  EXPECT_EQ(s.state()->events()->receiver_count(), 0u);  // no refusal subscribed anything

  // Token lists, any case.
  HttpConnection ok(s.port());
  ok.send_raw(
      "GET /api/sync HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto raw = ok.read_until_close(500ms);
  EXPECT_EQ(raw.rfind("HTTP/1.1 101", 0), 0u) << raw;
  EXPECT_NE(raw.find(hello_of(s)), std::string::npos);
}

TEST(SyncLive, HelloComesFirstEvenWhenAnEventRacesTheHandshake) {
  TestServer s;
  auto events = s.state()->events();
  std::optional<WsClient> client;
  std::thread connect([&] { client.emplace(s.port(), "/api/sync"); });
  // Fire as soon as the connection has subscribed: mid-handshake or just after.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (events->receiver_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  events->send(SyncEvent::file_added(share_file(s, "raced0000000000a")));
  connect.join();

  EXPECT_EQ(text_of(next(*client)), hello_of(s));
  auto added = boost::json::parse(text_of(next(*client))).as_object();
  EXPECT_EQ(added.at("type").as_string(), "fileAdded");
  EXPECT_EQ(added.at("file").at("id").as_string(), "raced0000000000a");
  EXPECT_FALSE(added.at("file").as_object().contains("path"));
}

TEST(SyncLive, CatalogueChangesArriveInOrderAndClientFramesAreDropped) {
  TestServer s;
  WsClient c(s.port(), "/api/sync");
  EXPECT_EQ(text_of(next(c)), hello_of(s));

  // What the client sends is read and dropped: no answer, no change.
  c.send_text(R"({"type":"cleared"})");
  c.send_binary(std::string(70'000, 'x'));
  EXPECT_EQ(next(c, 300ms).kind, Msg::timeout);

  const std::string item = post_text(s, "hello sync");
  EXPECT_EQ(text_of(next(c)), R"({"type":"textAdded","text":)" + item + "}");
  ASSERT_EQ(s.del("/api/text/" + id_of(item), host(s)).status, 204);
  EXPECT_EQ(text_of(next(c)), R"({"type":"textRemoved","id":")" + id_of(item) + "\"}");

  s.state()->events()->send(SyncEvent::file_added(share_file(s, "live00000000000f")));
  EXPECT_EQ(type_of(text_of(next(c))), "fileAdded");
  ASSERT_EQ(s.del("/api/file/live00000000000f", host(s)).status, 204);
  EXPECT_EQ(text_of(next(c)), R"({"type":"fileRemoved","id":"live00000000000f"})");
  EXPECT_EQ(next(c, 300ms).kind, Msg::timeout);
}

TEST(SyncLive, PingsFollowTheKeepAliveInterval) {
  TestServer s({.sync = {.ping = 200ms, .auth_check = 60s}});
  WsClient c(s.port(), "/api/sync");
  ASSERT_EQ(c.read().kind, Msg::text);  // hello
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_EQ(c.read(2s).kind, Msg::ping);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 150ms);  // not at once: one interval in
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.read(2s).kind, Msg::ping);
}

TEST(SyncLive, PasswordChangeInvalidatesEveryConnectionOtherSettingsDoNot) {
  AppConfig cfg = TestServer::default_config();
  cfg.password_enabled = true;
  cfg.password = "first";
  TestServer s(cfg, {.sync = {.ping = 60s, .auth_check = 100ms}});
  auto login = s.post_json("/api/login", R"({"password":"first"})");
  ASSERT_EQ(login.status, 200);
  const std::string guest(boost::json::parse(login.body).at("token").as_string());

  WsClient as_guest(s.port(), "/api/sync?token=" + guest);
  WsClient as_host(s.port(), "/api/sync?token=" + s.owner_token());
  for (WsClient* c : {&as_guest, &as_host}) ASSERT_EQ(text_of(next(*c)), hello_of(s));

  AppConfig same_pair = cfg;
  same_pair.disk_min_free_mb = 1234;
  ASSERT_FALSE(s.state()->reload_auth(same_pair));
  for (WsClient* c : {&as_guest, &as_host}) EXPECT_EQ(next(*c, 500ms).kind, Msg::timeout);  // five checks pass
  post_text(s, "still here");
  for (WsClient* c : {&as_guest, &as_host}) EXPECT_EQ(type_of(text_of(next(*c))), "textAdded");

  AppConfig rotated = cfg;
  rotated.password = "second";
  ASSERT_TRUE(s.state()->reload_auth(rotated));
  for (WsClient* c : {&as_guest, &as_host}) {
    EXPECT_EQ(text_of(next(*c, 2s)), R"({"type":"authInvalid"})");
    Msg close = next(*c, 2s);
    EXPECT_EQ(close.kind, Msg::close);
    EXPECT_EQ(close.data, "");  // no code, no reason
  }
}

TEST(SyncLive, LaggingClientGetsAResyncThenTheOldestStoredEvents) {
  TestServer s;
  auto events = s.state()->events();
  WsClient c(s.port(), "/api/sync");
  ASSERT_EQ(text_of(next(c)), hello_of(s));

  // Large events fill the socket buffers, so the forwarder stalls on its
  // write while the small ones lap it (the ring holds 1024).
  auto big = std::make_shared<const TextItem>(TextItem{"bigbigbigbig", std::string(1 << 20, 'b'), "127.0.0.1", 1});
  constexpr int kBig = 40, kSmall = 1100;
  for (int i = 0; i < kBig; ++i) events->send(SyncEvent::text_added(big));
  for (int i = 0; i < kSmall; ++i) events->send(SyncEvent::file_removed(fmt::format("s{:04}", i)));

  // Every lap of the ring is told once with a resync; the client then gets
  // the oldest event stored at that moment and every later one, in order. The
  // ring holds 1024: with all 1140 sent its oldest is event 116, the 77th
  // small one; a lap seen while the sending still went on starts earlier, and
  // may be followed by another.
  const std::string last = fmt::format(R"({{"type":"fileRemoved","id":"s{:04}"}})", kSmall - 1);
  int big_seen = 0, resyncs = 0;
  std::vector<int> after_resync;  // small ids since the last resync
  for (std::string m = text_of(next(c));; m = text_of(next(c))) {
    if (m == R"({"type":"resync"})") {
      ++resyncs;
      after_resync.clear();
    } else if (type_of(m) == "textAdded") {
      if (resyncs == 0) ++big_seen;
    } else {
      int id = -1;
      ASSERT_EQ(std::sscanf(m.c_str(), R"({"type":"fileRemoved","id":"s%d"}")", &id), 1) << m;
      after_resync.push_back(id);
    }
    if (m == last) break;
  }
  EXPECT_LT(big_seen, kBig);
  ASSERT_GE(resyncs, 1);
  ASSERT_FALSE(after_resync.empty());
  EXPECT_LE(after_resync.front(), kBig + kSmall - 1024 - kBig);
  for (std::size_t k = 1; k < after_resync.size(); ++k) ASSERT_EQ(after_resync[k], after_resync[k - 1] + 1);
  EXPECT_EQ(next(c, 300ms).kind, Msg::timeout);
}

TEST(SyncLive, StalledClientDelaysNoOther) {
  TestServer s;
  auto events = s.state()->events();
  WsClient stalled(s.port(), "/api/sync");
  WsClient reader(s.port(), "/api/sync");
  ASSERT_EQ(text_of(next(reader)), hello_of(s));

  auto big = std::make_shared<const TextItem>(TextItem{"bigbigbigbig", std::string(1 << 20, 'b'), "127.0.0.1", 1});
  for (int i = 0; i < 24; ++i) events->send(SyncEvent::text_added(big));
  events->send(SyncEvent::text_removed("last00000000"));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(type_of(text_of(next(reader))), "textAdded") << i;
  EXPECT_EQ(text_of(next(reader)), R"({"type":"textRemoved","id":"last00000000"})");

  // The stalled one lost nothing either: it was behind, not lapped.
  ASSERT_EQ(text_of(next(stalled)), hello_of(s));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(type_of(text_of(next(stalled))), "textAdded") << i;
  EXPECT_EQ(type_of(text_of(next(stalled))), "textRemoved");
}

TEST(SyncLive, FrameOverSixteenMebibytesEndsTheConnection) {
  TestServer s;
  WsClient c(s.port(), "/api/sync");
  ASSERT_EQ(text_of(next(c)), hello_of(s));

  c.send_binary(std::string(16u << 20, 'x'));  // at the limit: dropped, connection lives
  post_text(s, "after the big frame");
  EXPECT_EQ(type_of(text_of(next(c))), "textAdded");
  // A message may be larger than a frame: 40 MiB in frames of 10 MiB is dropped too.
  c.send_fragmented(std::string(40u << 20, 'y'), 10u << 20);
  post_text(s, "after the big message");
  EXPECT_EQ(type_of(text_of(next(c))), "textAdded");

  try {
    c.send_binary(std::string((16u << 20) + 1, 'x'));
  } catch (const std::exception&) {
    // The server may hang up before the payload is all written.
  }
  Msg end = next(c, 10s);
  EXPECT_TRUE(end.kind == Msg::close || end.kind == Msg::error) << "message kind " << end.kind;
}

TEST(SyncLive, MessageOverSixtyFourMebibytesEndsTheConnection) {
  TestServer s;
  WsClient c(s.port(), "/api/sync");
  ASSERT_EQ(text_of(next(c)), hello_of(s));
  try {
    c.send_fragmented(std::string((64u << 20) + 1, 'z'), 8u << 20);
  } catch (const std::exception&) {
    // The server may hang up before the payload is all written.
  }
  Msg end = next(c, 10s);
  EXPECT_TRUE(end.kind == Msg::close || end.kind == Msg::error) << "message kind " << end.kind;
}

TEST(SyncLive, ServerStopClosesOpenConnections) {
  TestServer s;
  auto c = std::make_unique<WsClient>(s.port(), "/api/sync");
  ASSERT_EQ(text_of(next(*c)), hello_of(s));
  // The stop closes live sync and answers once the session is over: here when
  // the client has answered the Close and hung up, well before the grace would
  // shut it.
  auto stopped = std::async(std::launch::async, [&] { return s.stop_within(30s); });
  Msg close = next(*c, 5s);
  EXPECT_EQ(close.kind, Msg::close);
  EXPECT_EQ(close.data, "");
  c->close();
  EXPECT_EQ(c->read(5s).kind, Msg::error);  // then the server hangs up
  c.reset();
  auto took = stopped.get();
  ASSERT_TRUE(took);
  EXPECT_LT(*took, http::kStopGrace) << "the stop waited for the grace, not the handshake";
}

TEST(SyncLive, ClientCloseEndsTheSessionWithOneDebugLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto sink = std::make_unique<log::TestSink>([&](log::Level level, std::string_view target, std::string_view message) {
    if (target != log::target::routes) return;
    std::lock_guard l(mu);
    lines.push_back(fmt::format("{} {}", static_cast<int>(level), message));
  });
  TestServer s;
  {
    WsClient c(s.port(), "/api/sync");
    ASSERT_EQ(text_of(next(c)), hello_of(s));
    c.close();
    EXPECT_EQ(c.read(5s).kind, Msg::close);  // the server's answering Close
  }
  const auto count = [&] {
    std::lock_guard l(mu);
    return lines.size();
  };
  EXPECT_TRUE(eventually([&] { return count() > 0; }, 5s));
  // A second line would come after the first with nothing to wait on.
  EXPECT_TRUE(holds_throughout([&] { return count() <= 1; }, 100ms));
  sink.reset();
  const std::string expected = std::to_string(static_cast<int>(log::Level::debug)) + " sync ws client disconnected";
  EXPECT_EQ(lines, std::vector<std::string>{expected});
}

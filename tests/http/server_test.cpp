// The running server over the socket: lifecycle, router rules, CORS, the
// authentication layer, login, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "http/runtime.hpp"
#include "platform/platform.hpp"
#include "server/lifecycle/server.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;

namespace {

// Starts from the default test configuration and turns password login on with the given password,
// so every guarded route then needs a token.
AppConfig password_config(std::string pw) {
  AppConfig c = TestServer::default_config();
  c.password_enabled = true;
  c.password = std::move(pw);
  return c;
}

// A non-200 answer is recorded as a failure but does not stop the test, so the parse below still
// runs on whatever body came back and will throw if no token is in it.
std::string login_token(TestServer& s, std::string_view pw) {
  auto r = s.post_json("/api/login", "{\"password\":\"" + std::string(pw) + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  return std::string(boost::json::parse(r.body).at("token").as_string());
}

}  // namespace

// A second start on the same slot must fail and leave the first server answering; stopping twice
// must be harmless, and afterwards nothing listens on the port.
TEST(ServerLifecycle, PortZeroSecondStartAndDoubleStop) {
  TestServer s;
  EXPECT_NE(s.port(), 0);
  // The host token is expected to be exactly 32 characters.
  EXPECT_EQ(s.owner_token().size(), 32u);
  // Passing s.slot() reuses the slot the running server already occupies, which is what makes this
  // a second start.
  auto again = start_server(s.slot(), s.config());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "服务已在运行");
  EXPECT_EQ(s.get("/api/ping").body, "pong");  // the first server is untouched

  s.stop();
  s.stop();  // a second stop finds nothing and answers as well
  // With the listener gone the client's connect fails, which http_request reports by throwing
  // runtime_error.
  EXPECT_THROW(http_request(s.port(), "GET", "/api/ping"), std::runtime_error);
}

// A failed bind must leave the slot empty, so that a later start on that same slot with port 0
// succeeds.
TEST(ServerLifecycle, PortInUseLeavesNothingRunning) {
  TestServer holder;  // takes a port
  AppConfig cfg = TestServer::default_config();
  cfg.port = holder.port();
  ServerSlot slot;
  auto r = start_server(slot, cfg);
  ASSERT_FALSE(r);
  // rfind with position 0 only matches at the start, so this checks the message begins with the
  // bind prefix; the system's error text follows it.
  EXPECT_EQ(r.error().rfind("启动失败: bind 0.0.0.0:" + std::to_string(holder.port()) + " failed: ", 0), 0u)
      << r.error();
#ifdef _WIN32
  // On Windows the expected text is produced by the same helper from the error code rather than
  // spelled out here.
  const std::string in_use = platform::os_error_text(WSAEADDRINUSE);
#else
  const std::string in_use = "Address already in use";
#endif
  EXPECT_NE(r.error().find(in_use), std::string::npos) << r.error();
  {
    // handle is read under slot.mu; empty means the failed start kept nothing.
    std::lock_guard l(slot.mu);
    EXPECT_FALSE(slot.handle.has_value());
  }
  cfg.port = 0;
  auto ok = start_server(slot, cfg);
  ASSERT_TRUE(ok) << ok.error();
  // stop_server is a coroutine: co_spawn runs it on the runtime's io context and wait blocks this
  // thread until it is done, so the server is gone before slot leaves scope.
  boost::asio::co_spawn(runtime::io(), stop_server(slot), boost::asio::use_future).wait();
}

TEST(ServerLifecycle, Ipv6Listener) {
  AppConfig cfg = TestServer::default_config();
  cfg.bind_ipv6 = true;
  ServerSlot slot;
  auto st = start_server(slot, cfg);
  ASSERT_TRUE(st) << st.error();
  // The returned state reports the IPv6 flag back along with the real port chosen for port 0.
  EXPECT_TRUE(st->bind_ipv6);
  EXPECT_NE(st->port, 0);
  boost::asio::co_spawn(runtime::io(), stop_server(slot), boost::asio::use_future).wait();
}

TEST(ServerRouter, InfoPingAndMethodRules) {
  TestServer s;
  auto info = s.get("/api/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.header("content-type"), "application/json");
  auto started = std::to_string(s.state()->started_at());
  // The body is compared byte for byte, so key order, spacing and the startedAt value taken from
  // the state are all part of what is checked.
  EXPECT_EQ(info.body, "{\"name\":\"Harbolite\",\"version\":\"" + std::string(kVersion) +
                           "\",\"passwordRequired\":false,\"httpsEnabled\":false,"
                           "\"startedAt\":" +
                           started + ",\"maxUploadSize\":0}");
  auto ping = s.get("/api/ping");
  EXPECT_EQ(ping.body, "pong");
  EXPECT_EQ(ping.header("content-type"), "text/plain; charset=utf-8");

  // An unknown /api path answers 405 to POST, while the GET below gets an HTML page with status
  // 200 instead of a not-found.
  EXPECT_EQ(s.post("/api/nothing", "").status, 405);
  EXPECT_EQ(http_request(s.port(), "PUT", "/api/info").status, 405);  // known path, wrong method
  auto page = s.get("/api/nothing");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("content-type")->find("text/html"), std::string::npos);
  // HEAD gets the headers of a GET but an empty body.
  EXPECT_EQ(http_request(s.port(), "HEAD", "/api/ping").body, "");
}

TEST(ServerRouter, CorsOnEveryAnswerAndPreflight) {
  // With a password set, an unauthenticated request is refused with 401 yet still carries the CORS
  // headers, and origin among the Vary values.
  TestServer s(password_config("secret"));
  auto r = s.get("/api/list");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "未授权");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  // header_all collects every Vary header, since the value may be spread over several.
  auto vary = r.header_all("vary");
  EXPECT_NE(std::find(vary.begin(), vary.end(), "origin"), vary.end());

  // The preflight carries no token and still succeeds, answering wildcards for origin, methods and
  // headers.
  auto pre = http_request(s.port(), "OPTIONS", "/api/text",
                          {{"Origin", "harbolite://localhost"},
                           {"Access-Control-Request-Method", "POST"},
                           {"Access-Control-Request-Headers", "authorization, content-type"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "*");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
  EXPECT_EQ(s.get("/api/info").header("access-control-allow-origin"), "*");
}

TEST(ServerAuth, BlankPasswordRequiresNothingButInfoSaysRequired) {
  // A password made only of whitespace, here including an ideographic space, counts as none:
  // routes open, no hash is stored, yet info still reports a password as required.
  TestServer s(password_config(" \t\u3000 "));
  auto info = boost::json::parse(s.get("/api/info").body);
  EXPECT_TRUE(info.at("passwordRequired").as_bool());
  EXPECT_NE(s.get("/api/list").status, 401);
  EXPECT_FALSE(s.state()->password_hash_copy().has_value());
  // Any password then logs in, and the single audit row records the no-password case and the
  // client address.
  auto login = s.post_json("/api/login", "{\"password\":\"anything\"}");
  EXPECT_EQ(login.status, 200);
  auto rows = s.state()->registry()->list_audit(10, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "login");
  EXPECT_EQ(rows[0].detail, "no-password");
  EXPECT_EQ(rows[0].ip, "127.0.0.1");
}

TEST(ServerAuth, LoginTokensAndRotation) {
  TestServer s(password_config("secret"));
  // The login body must be sent as JSON; the same body as text/plain is refused with 415 before
  // any password check.
  EXPECT_EQ(s.post("/api/login", "{\"password\":\"secret\"}", {{"Content-Type", "text/plain"}}).status, 415);
  // The password is compared as sent: surrounding spaces are not trimmed, so this attempt is
  // wrong.
  auto wrong = s.post_json("/api/login", "{\"password\":\" secret \"}");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "密码错误");

  // A charset parameter on the JSON content type is still accepted.
  auto ok = s.post("/api/login", "{\"password\":\"secret\"}", {{"Content-Type", "application/json; charset=utf-8"}});
  ASSERT_EQ(ok.status, 200);
  auto resp = boost::json::parse(ok.body);
  // 604800 seconds is seven days.
  EXPECT_EQ(resp.at("expiresIn").as_int64(), 604800);
  std::string token(resp.at("token").as_string());

  // The guest token works as a bearer header or as a token query parameter, the host token works
  // too, and one extra character makes the token fail.
  EXPECT_NE(s.get("/api/list", {{"Authorization", "Bearer " + token}}).status, 401);
  EXPECT_NE(s.get("/api/list?token=" + token).status, 401);
  EXPECT_NE(s.get("/api/list", {{"Authorization", "Bearer " + s.owner_token()}}).status, 401);
  EXPECT_EQ(s.get("/api/list", {{"Authorization", "Bearer " + token + "x"}}).status, 401);

  // The 415 attempt left no row; the wrong password and the success did, with the success at index
  // 0 and the failure at index 1.
  auto rows = s.state()->registry()->list_audit(10, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "login");
  EXPECT_EQ(rows[0].detail, "ok");
  EXPECT_EQ(rows[1].kind, "login_fail");
  EXPECT_EQ(rows[1].detail, "wrong password");

  // A changed password rotates the secret: old guest tokens go, the host token stays.
  auto gen = s.state()->auth_generation();
  // Only the password differs, which is enough for reload_auth to rotate and raise the generation
  // by exactly one.
  AppConfig changed = s.config();
  changed.password = "other";
  EXPECT_TRUE(s.state()->reload_auth(changed));
  EXPECT_EQ(s.state()->auth_generation(), gen + 1);
  EXPECT_EQ(s.get("/api/list", {{"Authorization", "Bearer " + token}}).status, 401);
  EXPECT_NE(s.get("/api/list", {{"Authorization", "Bearer " + s.owner_token()}}).status, 401);
  EXPECT_EQ(login_token(s, "other").empty(), false);
  // Same pair again: nothing rotates.
  EXPECT_FALSE(s.state()->reload_auth(changed));
  EXPECT_EQ(s.state()->auth_generation(), gen + 1);
}

// A restart issues a new host token and refuses both the old host token and guest tokens issued
// before it.
TEST(ServerAuth, TokensOfAnEarlierStartAreRefused) {
  TestServer s(password_config("secret"));
  std::string token = login_token(s, "secret");
  std::string old_owner = s.owner_token();
  s.restart();
  EXPECT_NE(s.owner_token(), old_owner);
  EXPECT_EQ(s.get("/api/list", {{"Authorization", "Bearer " + token}}).status, 401);
  EXPECT_EQ(s.get("/api/list", {{"Authorization", "Bearer " + old_owner}}).status, 401);
}

TEST(ServerAuth, MissingHashAnswers500) {
  TestServer s(password_config("secret"));
  // The password is enabled but nothing stored to compare against, so login answers 500 and writes
  // no audit row.
  s.state()->set_password_hash(std::nullopt);  // as after a failed hash at start
  auto r = s.post_json("/api/login", "{\"password\":\"secret\"}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "密码未初始化");
  EXPECT_TRUE(s.state()->registry()->list_audit(10, 0).empty());
}

TEST(ServerBadInput, MalformedRequestsEndOnlyTheirConnection) {
  TestServer s;
  // Each case breaks the request differently: junk request line, unknown HTTP version, a 100 KiB
  // header, a non-numeric Content-Length and a bad chunk size.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& raw : cases) {
    HttpConnection c(s.port());
    c.send_raw(raw);
    // Waits up to five seconds for the server to hang up, then checks that a fresh connection is
    // still served.
    c.read_until_close(std::chrono::seconds(5));
    EXPECT_EQ(s.get("/api/ping").body, "pong");
  }
  {
    HttpConnection c(s.port());  // an unknown method is an unmatched route, not a broken request
    c.send_raw("BREW /api/ping HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
  }
  {
    // A connection dropped halfway through a body.
    HttpConnection c(s.port());
    // Content-Length promises 100 bytes but only four arrive before the close, so the server must
    // give up on that body without harm to others.
    c.send_raw(
        "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"pa");
    c.close();
  }
  EXPECT_EQ(s.get("/api/ping").body, "pong");
}

// A stop closes idle keep-alive connections at once but lets a request already reading its body
// run to its answer before the stop completes.
TEST(ServerShutdown, OpenRequestFinishesIdleConnectionCloses) {
  TestServer s;
  HttpConnection idle(s.port());
  EXPECT_EQ(idle.request("GET", "/api/ping").body, "pong");

  HttpConnection busy(s.port());
  std::string body = "{\"password\":\"x\"}";
  // Only the first five body bytes are sent; the Expect header asks the server for an interim 100
  // once it starts reading the body.
  busy.send_raw(
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
  // The interim 100 shows that the handler is reading the body: the request is open.
  ASSERT_TRUE(busy.wait_data(std::chrono::seconds(5)));
  // The stop is started but not awaited here, so the open request can still be completed below.
  auto stopped = boost::asio::co_spawn(runtime::io(), stop_server(s.slot()), boost::asio::use_future);
  EXPECT_TRUE(idle.closed_by_peer());
  busy.send_raw(body.substr(5));
  auto r = busy.read_response();  // the stop let it finish
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The stop completes within five seconds once the busy request has been answered.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Every server socket, the listener and accepted connections alike, must be closed on exec rather
// than passed to child processes.
TEST(ServerLifecycle, SocketsAreNotInheritedBySpawnedPrograms) {
  TestServer s;
  HttpConnection c(s.port());
  EXPECT_EQ(c.request("GET", "/api/ping").body, "pong");
  int server_sockets = 0;
  std::vector<socket_t> open_sockets;
#ifdef _WIN32
  // No descriptor table to list: every small handle value is tried as a socket.
  for (std::uintptr_t h = 4; h < (1u << 16); h += 4) open_sockets.push_back(static_cast<socket_t>(h));
  // A handle whose information cannot be read also counts as inherited, so a failed lookup fails
  // the check rather than passing it.
  auto inherited = [](socket_t fd) {
    DWORD flags = 0;
    return !::GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) || (flags & HANDLE_FLAG_INHERIT);
  };
#else
  // On POSIX each entry name in /proc/self/fd is an open descriptor number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    open_sockets.push_back(std::stoi(entry.path().filename().string()));
  // Without FD_CLOEXEC a descriptor survives an exec.
  auto inherited = [](socket_t fd) { return !(::fcntl(fd, F_GETFD) & FD_CLOEXEC); };
#endif
  for (socket_t fd : open_sockets) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Descriptors that are not sockets fail getsockname and are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    std::uint16_t port = 0;
    if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    if (port != s.port()) continue;  // the test's own client socket
    ++server_sockets;
    EXPECT_FALSE(inherited(fd)) << "fd " << fd;
  }
  EXPECT_GE(server_sockets, 2);  // the listener and the accepted connection
}

// A login whose answer may be long in coming: the password threads run at low
// priority, so while every core is busy (a loaded test machine) the queue
// drains slowly. Still bounded, below the test's own time limit.
namespace {
// Sends the login as one raw request and waits up to 240 seconds; returns 0 if no response came at
// all.
int login_status_waiting_long(std::uint16_t port, const std::string& password) {
  const std::string body = "{\"password\":\"" + password + "\"}";
  HttpConnection c(port);
  c.send_raw("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  auto res = c.read_response(std::chrono::seconds(240));
  return res ? res->status : 0;
}
}  // namespace

// Logins far beyond the password threads queue, each still gets the answer
// its password earns (no refusal, no hang), and other requests pass meanwhile.
TEST(ServerAuth, LoginBurstBeyondThePasswordThreadsIsAnsweredInFull) {
  TestServer s(password_config("secret"));
  constexpr int kLogins = 24;
  // Indices run 0 through kLogins, so 25 logins are sent and only index 12 carries the right
  // password.
  std::vector<int> status(kLogins + 1, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i <= kLogins; ++i) {
    clients.emplace_back([&, i] {
      // One right password among the wrong ones, in the middle of the queue.
      const std::string pw = i == kLogins / 2 ? "secret" : "wrong-" + std::to_string(i);
      status[i] = login_status_waiting_long(s.port(), pw);
    });
  }
  // These pings go out while the logins are still queued and must be answered meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.get("/api/ping").status, 200);
  for (auto& t : clients) t.join();
  for (int i = 0; i <= kLogins; ++i) EXPECT_EQ(status[i], i == kLogins / 2 ? 200 : 401) << "login " << i;
  // With 25 logins the limit of 100 covers every row, so the counts below are exact: 24 failures
  // and one success.
  auto rows = s.state()->registry()->list_audit(100, 0);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const AuditLog& r) { return r.kind == "login_fail"; }), kLogins);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const AuditLog& r) { return r.kind == "login"; }), 1);
}

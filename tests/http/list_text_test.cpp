// Listing, posted texts and the host's deletions over the socket: limits,
// order, access-log rows, events, the host guard, and what survives a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/channel.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

using namespace harbolite;
using namespace harbolite::testing;

namespace {

std::string text_body(std::string_view content) {
  return boost::json::serialize(boost::json::object{{"content", content}});
}

HeaderList host(TestServer& s) { return {{"Authorization", s.bearer()}}; }

// Posts a text (as the host, which any password setting admits) and gives its id.
std::string post_text(TestServer& s, std::string_view content) {
  auto r = s.post_json("/api/text", text_body(content), host(s));
  EXPECT_EQ(r.status, 200) << r.body;
  return std::string(boost::json::parse(r.body).at("id").as_string());
}

std::vector<std::string> listed(TestServer& s, const char* key, const char* field) {
  auto r = s.get("/api/list", host(s));
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> out;
  const auto doc = boost::json::parse(r.body);
  for (const auto& v : doc.at(key).as_array()) out.emplace_back(v.at(field).as_string());
  return out;
}

std::vector<std::string> text_contents(TestServer& s) { return listed(s, "texts", "content"); }
std::vector<std::string> file_ids(TestServer& s) { return listed(s, "files", "id"); }

// A shared file as the upload routes leave it: bytes on disk plus its record.
FilePtr share_file(TestServer& s, const std::string& id, const std::string& name) {
  auto dir = s.upload_dir() / id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name) << "bytes of " << name;
  FileRecord rec;
  rec.id = id;
  rec.name = name;
  rec.size = 9 + name.size();
  rec.mime = "text/plain";
  rec.uploader_ip = "127.0.0.1";
  rec.created_at = 1700000000;
  rec.path = dir / name;
  return s.state()->registry()->add_file(rec).value();
}

std::vector<AuditLog> audit_rows(TestServer& s) { return s.state()->registry()->list_audit(100, 0); }

}  // namespace

TEST(ListText, EmptyRegistryListsBothKeys) {
  TestServer s;
  auto r = s.get("/api/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"files":[],"texts":[]})");
}

TEST(ListText, ContentLimitsCountBytes) {
  TestServer s;
  struct Case {
    const char* what;
    std::string content;
    int status;
    const char* message;  // refusals only
  };
  std::string three_byte;
  for (int i = 0; i < 349'526; ++i) three_byte += "中";
  const Case cases[] = {
      {"empty", "", 400, "content 不能为空"},
      {"one blank", " ", 200, nullptr},
      {"exactly 1 MiB", std::string(1'048'576, 'a'), 200, nullptr},
      {"one byte over", std::string(1'048'577, 'a'), 413, "文本过大（>1MB）"},
      {"349,526 three-byte characters", three_byte, 413, "文本过大（>1MB）"},
  };
  std::vector<std::string> accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = s.post_json("/api/text", text_body(c.content));
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.message) {
      EXPECT_EQ(r.body, c.message);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      continue;
    }
    auto item = boost::json::parse(r.body).as_object();
    EXPECT_EQ(item.at("id").as_string().size(), 12u);
    EXPECT_EQ(item.at("content").as_string(), c.content);  // stored as sent, blanks and all
    EXPECT_EQ(item.at("uploaderIp").as_string(), "127.0.0.1");
    accepted.push_back(c.content);
  }
  EXPECT_EQ(text_contents(s), accepted);
}

TEST(ListText, OrderSurvivesDeleteAndRestart) {
  TestServer s;
  const std::string a = post_text(s, "A");
  const std::string b = post_text(s, "B");
  post_text(s, "C");
  EXPECT_EQ(text_contents(s), (std::vector<std::string>{"A", "B", "C"}));

  auto r = s.del("/api/text/" + b, host(s));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(text_contents(s), (std::vector<std::string>{"A", "C"}));

  // The row went with the map entry: B does not come back from the database.
  s.restart();
  EXPECT_EQ(text_contents(s), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(s.del("/api/text/" + b, host(s)).status, 404);
  EXPECT_EQ(s.del("/api/text/" + a, host(s)).status, 204);
  s.restart();
  EXPECT_EQ(text_contents(s), (std::vector<std::string>{"C"}));
}

TEST(ListText, TextRowsAndEventsCountUtf8Bytes) {
  TestServer s;
  auto rx = s.state()->events()->subscribe();
  const std::string id = post_text(s, "h\xC3\xA9llo");  // five characters, six bytes
  ASSERT_EQ(s.del("/api/text/" + id, host(s)).status, 204);

  auto rows = audit_rows(s);  // newest first
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].kind, "text_add");
  EXPECT_EQ(rows[1].ip, "127.0.0.1");
  EXPECT_EQ(rows[1].detail, "6 chars");
  EXPECT_EQ(rows[0].kind, "text_delete");
  EXPECT_EQ(rows[0].ip, "host");
  EXPECT_EQ(rows[0].detail, "6 chars");

  auto events = drain(*rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->type, SyncEvent::Type::text_added);
  EXPECT_EQ(events[0]->text->id, id);
  EXPECT_EQ(events[0]->text->content, "h\xC3\xA9llo");
  EXPECT_EQ(events[1]->type, SyncEvent::Type::text_removed);
  EXPECT_EQ(events[1]->id, id);
}

TEST(ListText, FileDeleteOnceKeepsBytesAndStaysDeleted) {
  TestServer s;
  auto gone = share_file(s, "file0000000000aa", "gone.txt");
  share_file(s, "file0000000000bb", "kept.txt");
  auto rx = s.state()->events()->subscribe();

  auto first = s.del("/api/file/file0000000000aa", host(s));
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  auto second = s.del("/api/file/file0000000000aa", host(s));
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "");

  auto rows = audit_rows(s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "file_delete");
  EXPECT_EQ(rows[0].ip, "host");
  EXPECT_EQ(rows[0].detail, "gone.txt");
  auto events = drain(*rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->type, SyncEvent::Type::file_removed);
  EXPECT_EQ(events[0]->id, "file0000000000aa");

  EXPECT_TRUE(std::filesystem::exists(gone->path));  // only the catalogue entry goes
  EXPECT_EQ(file_ids(s), std::vector<std::string>{"file0000000000bb"});
  rx.reset();
  s.restart();
  EXPECT_EQ(file_ids(s), std::vector<std::string>{"file0000000000bb"});
}

TEST(ListText, HostGuardComesBeforeLookup) {
  AppConfig cfg = TestServer::default_config();
  cfg.password_enabled = true;
  cfg.password = "s3cret";
  TestServer s(cfg);
  auto login = s.post_json("/api/login", R"({"password":"s3cret"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string guest = "Bearer " + std::string(boost::json::parse(login.body).at("token").as_string());
  const std::string text_id = post_text(s, "keep me"), file_id = "file0000000000cc";
  share_file(s, file_id, "keep.bin");

  struct Case {
    const char* what;
    std::string target;
    HeaderList headers;
  };
  const Case refused[] = {
      {"guest, missing text", "/api/text/nosuchid0000", {{"Authorization", guest}}},
      {"guest, missing file", "/api/file/nosuchid00000000", {{"Authorization", guest}}},
      {"guest, existing text", "/api/text/" + text_id, {{"Authorization", guest}}},
      {"host token in the query only", "/api/file/" + file_id + "?token=" + s.owner_token(), {}},
      {"host token after two blanks", "/api/text/" + text_id, {{"Authorization", "Bearer  " + s.owner_token()}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = s.del(c.target, c.headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
  }
  auto missing = s.del("/api/text/nosuchid0000", host(s));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(text_contents(s), std::vector<std::string>{"keep me"});
  EXPECT_EQ(file_ids(s), std::vector<std::string>{file_id});
  for (const auto& row : audit_rows(s)) EXPECT_NE(row.ip, "host") << row.kind;
}

TEST(ListText, MemoryOnlyRegistryAnswersTheSame) {
  TestServer s;
  s.stop();
  // A folder where the database file belongs: opening fails, the registry runs in memory.
  const auto db = s.db_path();
  // Windows refuses to remove a file still open: the stopped server's last
  // holder of the database may let it go a moment after the stop answered.
  std::error_code ec;
  ASSERT_TRUE(eventually([&] { return std::filesystem::remove(db, ec) || !std::filesystem::exists(db); },
                         std::chrono::seconds(10)))
      << ec.message();
  std::filesystem::create_directories(db);
  s.start();
  ASSERT_TRUE(s.state()->registry()->memory_only());

  const std::string a = post_text(s, "A");
  post_text(s, "B");
  EXPECT_EQ(s.del("/api/text/" + a, host(s)).status, 204);
  EXPECT_EQ(s.del("/api/text/" + a, host(s)).status, 404);
  share_file(s, "file0000000000dd", "mem.txt");
  EXPECT_EQ(s.del("/api/file/file0000000000dd", host(s)).status, 204);
  EXPECT_EQ(text_contents(s), std::vector<std::string>{"B"});
  EXPECT_TRUE(file_ids(s).empty());
  EXPECT_TRUE(audit_rows(s).empty());
}

// A list of several MiB goes out in turns from its in-memory copy: it must
// still arrive whole and exact, on a connection that stalls half-way as on
// fast ones, and never stand in the way of another connection's request.
TEST(ListText, LargeListArrivesWholeWhileOthersAreAnswered) {
  TestServer s;
  const std::string big(1024 * 1024, 'x');
  // More than the socket buffers on both sides hold: the first answer stalls
  // half-way until its reader wakes.
  for (int i = 0; i < 12; ++i) {
    TextItem t;
    t.id = "bigtext" + std::to_string(10000 + i);
    t.content = big + std::to_string(i) + "\"\\";  // escapes too
    t.uploader_ip = "127.0.0.1";
    t.created_at = 1700000000 + i;
    s.state()->registry()->add_text(t);
  }
  const std::string expected = *s.state()->registry()->list_json();
  ASSERT_GT(expected.size(), 12u * 1024 * 1024);

  HttpConnection slow(s.port());
  slow.send_raw("GET /api/list HTTP/1.1\r\nHost: x\r\nAuthorization: " + s.bearer() + "\r\n\r\n");
  ASSERT_TRUE(slow.wait_data());

  // While the first answer is stuck in the stalled socket, others get theirs.
  HttpConnection fast(s.port());
  for (int i = 0; i < 3; ++i) {
    auto r = fast.request("GET", "/api/list", host(s));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
    EXPECT_TRUE(r.body == expected) << "list " << i << " differs (" << r.body.size() << " bytes)";
    EXPECT_EQ(fast.request("GET", "/api/ping").status, 200);
  }

  auto late = slow.read_response(std::chrono::seconds(30));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_TRUE(late->body == expected) << "stalled list differs (" << late->body.size() << " bytes)";
  // The connection stays usable: the next answer starts where the last ended.
  slow.send_raw("GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  auto ping = slow.read_response();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");

  // A change replaces the kept copy: the next list holds it, the old answers are unharmed.
  post_text(s, "after");
  auto after = fast.request("GET", "/api/list", host(s));
  EXPECT_EQ(after.body, *s.state()->registry()->list_json());
  EXPECT_NE(after.body.find("\"content\":\"after\""), std::string::npos);
}

// Readers that stop reading, one after each change, each on the listing of
// its moment: only a bounded number of those old listings stays in memory.
// The readers of the listings past the bound are cut short; every other one
// still gets its own listing whole, never a newer or a mixed one.
TEST(ListText, StalledReadersOfManyListingsHoldABoundedAmount) {
#ifdef _WIN32
  GTEST_SKIP() << "no in-memory files there: every answer holds a copy of its listing";
#endif
  TestServer s;
  auto& reg = *s.state()->registry();
  // More than the socket buffers on both sides hold, so that every stalled
  // answer still needs its listing.
  for (int i = 0; i < 8; ++i) {
    TextItem big;
    big.id = "bigtext00000" + std::to_string(i);
    big.content = std::string(1024 * 1024, 'y');
    big.uploader_ip = "127.0.0.1";
    big.created_at = 1700000000 + i;
    ASSERT_TRUE(reg.add_text(big));
  }

  constexpr int kReaders = 14;
  // Old listings kept for their readers: at most 8, within 64 MiB.
  constexpr std::size_t kKept = 7;
  std::vector<std::unique_ptr<HttpConnection>> readers;
  std::vector<std::string> expected;
  for (int i = 0; i < kReaders; ++i) {
    post_text(s, "change " + std::to_string(i));
    expected.push_back(*reg.list_json());  // a copy: the test holds no listing
    auto c = std::make_unique<HttpConnection>(s.port());
    c->send_raw("GET /api/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + s.bearer() + "\r\n\r\n");
    ASSERT_TRUE(c->wait_data()) << "reader " << i;
    readers.push_back(std::move(c));
  }
  // The newest reader's listing is the current one; of the others' only the
  // newest few are still held.
  const ListHeld held = reg.list_held();
  EXPECT_EQ(held.versions, kKept);
  EXPECT_LE(held.bytes, 64u << 20);

  std::vector<bool> whole(kReaders);
  for (int i = kReaders - 1; i >= 0; --i) {
    const std::string got = readers[i]->read_until_close(std::chrono::seconds(30));
    const std::size_t body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << "reader " << i;
    const std::string_view body = std::string_view(got).substr(body_at + 4);
    whole[i] = body.size() == expected[i].size();
    if (whole[i]) {
      EXPECT_TRUE(body == expected[i]) << "reader " << i << " got another listing";
    } else {
      // A cut answer: what came is the start of its own listing.
      EXPECT_LT(body.size(), expected[i].size()) << "reader " << i;
      EXPECT_TRUE(std::string_view(expected[i]).starts_with(body)) << "reader " << i;
    }
  }
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(whole[i], i >= kReaders - 1 - static_cast<int>(kKept)) << "reader " << i;
  }
  EXPECT_TRUE(eventually([&] { return reg.list_held().versions == 0; }, std::chrono::seconds(10)))
      << "every answer is done, yet old listings are held";
}

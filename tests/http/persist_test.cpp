// Items whose catalogue row the database refuses to write or to delete (as on
// a full disk, here triggers that fail every insert or delete) are refused over
// HTTP: a refused add is not listed and leaves no file behind, a refused delete
// leaves the item listed. The catalogue after a restart is what was acknowledged.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "support/test_server.hpp"

using namespace harbolite;
using namespace harbolite::testing;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kBoundary = "persist-test-boundary";

void exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.string().c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// Triggers that fail every INSERT or every DELETE on both catalogue tables.
void refuse(const fs::path& db, std::string_view statement, bool on) {
  const std::string suffix = "_" + std::string(statement);
  if (on) {
    exec(db, fmt::format("CREATE TRIGGER files{0} BEFORE {1} ON files BEGIN SELECT RAISE(ABORT, 'no room'); END;"
                         "CREATE TRIGGER texts{0} BEFORE {1} ON texts BEGIN SELECT RAISE(ABORT, 'no room'); END;",
                         suffix, statement));
  } else {
    exec(db, fmt::format("DROP TRIGGER files{0}; DROP TRIGGER texts{0};", suffix));
  }
}
void refuse_inserts(const fs::path& db, bool on) { refuse(db, "INSERT", on); }
void refuse_deletes(const fs::path& db, bool on) { refuse(db, "DELETE", on); }

HttpResponse upload(TestServer& s, const std::string& name, const std::string& data) {
  std::string body =
      fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"{1}\"\r\n\r\n{2}\r\n--{0}--\r\n",
                  kBoundary, name, data);
  return s.post("/api/upload", body, {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}});
}

std::string text_id(const HttpResponse& r) { return std::string(json::parse(r.body).at("id").as_string()); }

struct Listed {
  std::vector<std::string> files, texts;
};
Listed listed(TestServer& s) {
  auto r = s.get("/api/list");
  EXPECT_EQ(r.status, 200);
  auto v = json::parse(r.body).as_object();
  Listed out;
  for (const auto& f : v.at("files").as_array()) out.files.emplace_back(f.at("name").as_string());
  for (const auto& t : v.at("texts").as_array()) out.texts.emplace_back(t.at("content").as_string());
  return out;
}

void expect_refused(const HttpResponse& r) {
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(r.body.starts_with("persist: no room")) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
}

}  // namespace

TEST(Persist, RefusedRowsAreRefusedAnswersAndNothingIsListedOrKept) {
  TestServer s;
  auto events = s.state()->events()->subscribe();
  ASSERT_EQ(s.post_json("/api/text", R"({"content":"before"})").status, 200);
  ASSERT_EQ(upload(s, "before.txt", "12345").status, 200);

  // A chunked upload whose chunks are all in before the database refuses.
  auto init = s.post_json("/api/upload/init", R"({"name":"chunked.bin","size":5,"chunkSize":262144})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string upload_id(json::parse(init.body).at("uploadId").as_string());
  ASSERT_EQ(
      s.post("/api/upload/" + upload_id + "/chunk/0", "abcde", {{"Content-Type", "application/octet-stream"}}).status,
      200);
  drain(*events);

  refuse_inserts(s.db_path(), true);
  expect_refused(s.post_json("/api/text", R"({"content":"refused"})"));
  expect_refused(upload(s, "refused.txt", "67890"));
  expect_refused(s.post("/api/upload/" + upload_id + "/complete", ""));

  Listed l = listed(s);
  EXPECT_EQ(l.files, std::vector<std::string>{"before.txt"});
  EXPECT_EQ(l.texts, std::vector<std::string>{"before"});
  EXPECT_TRUE(drain(*events).empty()) << "a refused item is announced to nobody";
  // The refused part's folder is gone; the chunked upload is still open, its
  // partial file back in place.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(s.upload_dir())) {
    ++folders;
    EXPECT_FALSE(fs::exists(e.path() / "refused.txt")) << e.path();
  }
  EXPECT_EQ(folders, 2u) << "before.txt and the open chunked upload";
  auto status = s.get("/api/upload/" + upload_id);
  EXPECT_EQ(status.status, 200) << status.body;

  // Once the database takes rows again, completing the same upload works.
  refuse_inserts(s.db_path(), false);
  auto done = s.post("/api/upload/" + upload_id + "/complete", "");
  ASSERT_EQ(done.status, 200) << done.body;
  auto after = s.post_json("/api/text", R"({"content":"after"})");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(text_id(after).size(), 12u);

  s.restart();
  l = listed(s);
  EXPECT_EQ(l.files, (std::vector<std::string>{"before.txt", "chunked.bin"}));
  EXPECT_EQ(l.texts, (std::vector<std::string>{"before", "after"}));
}

TEST(Persist, RefusedDeletesKeepTheItemListedAndAnnounceNothing) {
  TestServer s;
  ASSERT_EQ(upload(s, "kept.txt", "12345").status, 200);
  auto text = s.post_json("/api/text", R"({"content":"kept"})");
  ASSERT_EQ(text.status, 200);
  const std::string file_id = s.state()->registry()->files().at(0)->id;
  const std::string tid = text_id(text);
  auto events = s.state()->events()->subscribe();
  const auto log_rows = s.state()->registry()->list_audit(1000, 0).size();

  refuse_deletes(s.db_path(), true);
  const HeaderList host{{"Authorization", s.bearer()}};
  expect_refused(s.del("/api/file/" + file_id, host));
  expect_refused(s.del("/api/text/" + tid, host));
  Listed l = listed(s);
  EXPECT_EQ(l.files, std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(l.texts, std::vector<std::string>{"kept"});
  EXPECT_TRUE(drain(*events).empty()) << "a refused delete is announced to nobody";
  EXPECT_EQ(s.state()->registry()->list_audit(1000, 0).size(), log_rows) << "no row claims the delete";
  EXPECT_EQ(s.get("/api/file/" + file_id).body, "12345");

  s.restart();
  l = listed(s);
  EXPECT_EQ(l.files, std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(l.texts, std::vector<std::string>{"kept"});

  // Once the database deletes rows again, so do the routes, for good.
  refuse_deletes(s.db_path(), false);
  const HeaderList owner{{"Authorization", s.bearer()}};
  EXPECT_EQ(s.del("/api/file/" + file_id, owner).status, 204);
  EXPECT_EQ(s.del("/api/text/" + tid, owner).status, 204);
  EXPECT_EQ(s.del("/api/text/" + tid, owner).status, 404);
  s.restart();
  l = listed(s);
  EXPECT_TRUE(l.files.empty());
  EXPECT_TRUE(l.texts.empty());
}

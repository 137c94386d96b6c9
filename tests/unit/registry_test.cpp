/*
 * Exercises Registry against a real SQLite file in a temporary folder. The tests cover loading in
 * creation order, reconciling against files on disk, skipping unreadable rows, falling back to
 * memory when the file cannot be opened, and refusing adds and removals whose database write
 * fails. LogCapture records what the registry logs under the files target, so tests can assert
 * exact messages. Peek opens a separate connection to read rows back, or to break the database
 * under the registry with triggers, locks and dropped tables. Many tests reopen the registry to
 * prove what was really stored.
 */
#include "server/registry.hpp"

#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace harbolite {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Collects what the registry logs under its own target.
class LogCapture {
 public:
  // Returns, in arrival order, the messages logged at exactly this level; the copy is taken under
  // the lock so a sink call on another thread cannot change the list mid-read.
  std::vector<std::string> at(log::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, m] : events_) {
      if (l == level) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> events_;
  // Last: removed before what it writes to goes.
  log::TestSink sink_{[this](log::Level level, std::string_view target, std::string_view message) {
    // Only the files target is kept, so messages from other parts of the program cannot upset the
    // exact-list assertions.
    if (target != log::target::files) return;
    std::lock_guard lock(mu_);
    events_.emplace_back(level, std::string(message));
  }};
};

// A second, independent connection for looking at (or tampering with) the file.
class Peek {
 public:
  explicit Peek(const std::filesystem::path& db) {
    if (sqlite3_open(reinterpret_cast<const char*>(db.u8string().c_str()), &db_) != SQLITE_OK)
      ADD_FAILURE() << "open " << db;
    // The 5000 ms busy timeout lets this connection wait for the registry's own writes instead of
    // failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Peek() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }
  // Returns the first column of the first row; on a prepare failure or an empty result it records
  // a test failure and returns -1, so a real count of 0 stays distinguishable.
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return v;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      // The length comes from sqlite3_column_bytes, so bytes after a NUL survive and can be
      // compared exactly.
      v.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

class RegistryTest : public ::testing::Test {
 protected:
  // The data folder is not created here; the registry has to make it when it opens the file.
  std::filesystem::path db() const { return tmp_ / "data" / "harbolite.db"; }

  // A record whose file exists on disk (unless `on_disk` is false).
  FileRecord file(const std::string& id, std::int64_t created_at, bool on_disk = true) {
    // Every record lives in up/ as id.bin, so deleting that one file is enough to make the record
    // stale on the next open.
    FileRecord r;
    r.id = id;
    r.name = id + ".bin";
    r.size = 42;
    r.mime = "application/octet-stream";
    r.uploader_ip = "192.168.1.20";
    r.created_at = created_at;
    r.path = tmp_ / "up" / r.name;
    if (on_disk) {
      std::filesystem::create_directories(r.path.parent_path());
      std::ofstream(r.path) << "x";
    }
    return r;
  }
  static TextItem text(const std::string& id, std::int64_t created_at) {
    return TextItem{id, "content of " + id, "10.0.0.7", created_at};
  }
  static std::vector<std::string> file_ids(const Registry& r) {
    std::vector<std::string> out;
    for (const auto& f : r.files()) out.push_back(f->id);
    return out;
  }
  static std::vector<std::string> text_ids(const Registry& r) {
    std::vector<std::string> out;
    for (const auto& t : r.texts()) out.push_back(t->id);
    return out;
  }

  testing::TempDir tmp_;
  LogCapture logs_;
};

TEST_F(RegistryTest, NoPathIsMemoryOnlyAndSilent) {
  auto reg = Registry::open(std::nullopt);
  EXPECT_TRUE(reg->memory_only());
  reg->add_text(text("t1", 1));
  reg->record_audit("login", "1.2.3.4", "ok");
  EXPECT_THAT(text_ids(*reg), ElementsAre("t1"));
  EXPECT_THAT(reg->list_audit(200, 0), IsEmpty());
  // Without a path nothing is logged, and record_audit leaves the access log empty.
  EXPECT_THAT(logs_.at(log::Level::info), IsEmpty());
  EXPECT_THAT(logs_.at(log::Level::warn), IsEmpty());
}

TEST_F(RegistryTest, CatalogueSurvivesReopenInCreatedOrder) {
  {
    auto reg = Registry::open(db());  // the data folder does not exist yet
    ASSERT_FALSE(reg->memory_only());
    auto big = file("big", 20);
    big.size = 0xFFFF'FFFF'FFFF'FFF0ull;  // above INT64_MAX: stored as the same 64 bits
    reg->add_file(big);
    reg->add_file(file("small", 10));
    reg->add_text(text("t2", 7));
    reg->add_text(text("t1", 3));
  }
  logs_.clear();
  auto reg = Registry::open(db());
  ASSERT_FALSE(reg->memory_only());
  // Reloaded items come back ordered by createdAt, not by insertion: small (10) before big (20),
  // and t1 (3) before t2 (7).
  EXPECT_THAT(file_ids(*reg), ElementsAre("small", "big"));
  EXPECT_THAT(text_ids(*reg), ElementsAre("t1", "t2"));

  auto big = reg->find_file("big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size, 0xFFFF'FFFF'FFFF'FFF0ull);
  EXPECT_EQ(big->name, "big.bin");
  EXPECT_EQ(big->mime, "application/octet-stream");
  EXPECT_EQ(big->uploader_ip, "192.168.1.20");
  EXPECT_EQ(big->created_at, 20);
  EXPECT_EQ(big->path, tmp_ / "up" / "big.bin");
  auto t2 = reg->find_text("t2");
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->content, "content of t2");
  EXPECT_EQ(t2->uploader_ip, "10.0.0.7");

  EXPECT_THAT(logs_.at(log::Level::info), ElementsAre("registry loaded: 2 files, 2 texts from " + db().string()));
  // The stored column is signed: 0xFFFFFFFFFFFFFFF0 read as int64 is -16, which the reload above
  // turned back into the full unsigned size.
  EXPECT_EQ(Peek(db()).integer("SELECT size FROM files WHERE id = 'big'"), -16);
}

TEST_F(RegistryTest, ReconcileDropsRecordsWhoseFileIsGone) {
  {
    auto reg = Registry::open(db());
    reg->add_file(file("a", 1));
    reg->add_file(file("gone", 2));
    reg->add_file(file("c", 3));
  }
  // Deleting the file between opens is what the next open's reconcile must notice.
  std::filesystem::remove(tmp_ / "up" / "gone.bin");
  logs_.clear();
  {
    auto reg = Registry::open(db());
    EXPECT_THAT(file_ids(*reg), ElementsAre("a", "c"));
    EXPECT_THAT(logs_.at(log::Level::info),
                ElementsAre("registry reconcile: removed 1 stale file records (files missing on disk)",
                            "registry loaded: 2 files, 0 texts from " + db().string()));
  }
  // The stale row is gone from the database too, so the following open logs no reconcile line at
  // all.
  EXPECT_EQ(Peek(db()).integer("SELECT COUNT(*) FROM files WHERE id = 'gone'"), 0);

  logs_.clear();
  auto reg = Registry::open(db());
  EXPECT_THAT(logs_.at(log::Level::info), ElementsAre(StartsWith("registry loaded: 2 files")));
}

TEST_F(RegistryTest, UnreadableRowsAreSkippedAndKept) {
  { Registry::open(db())->add_file(file("good", 1)); }
  {
    Peek p(db());
    // Neither file exists on disk: a reconcile would delete the rows.
    p.exec("INSERT INTO files VALUES('bad-size', 'n', 'not a number', 'm', 'ip', 2, '/nowhere/a')");
    p.exec("INSERT INTO files VALUES('blob-name', X'FF00', 5, 'm', 'ip', 3, '/nowhere/b')");
    // A real-valued createdAt cannot be read as an integer, so this text row is skipped like the
    // two bad file rows.
    p.exec("INSERT INTO texts VALUES('real-time', 'c', 'ip', 4.5)");
    p.exec("INSERT INTO texts VALUES('ok', 'c', 'ip', 5)");
  }
  logs_.clear();
  auto reg = Registry::open(db());
  EXPECT_THAT(file_ids(*reg), ElementsAre("good"));
  EXPECT_THAT(text_ids(*reg), ElementsAre("ok"));
  EXPECT_THAT(logs_.at(log::Level::info), ElementsAre("registry loaded: 1 files, 1 texts from " + db().string()));
  // Three rows remain: skipped rows are neither loaded nor deleted, even though their paths do not
  // exist.
  EXPECT_EQ(Peek(db()).integer("SELECT COUNT(*) FROM files"), 3);
}

TEST_F(RegistryTest, FolderWhereTheFileShouldBeFallsBackToMemory) {
  // A directory sitting at the database path makes opening fail, which must lead to memory-only
  // mode rather than an error.
  std::filesystem::create_directories(db());
  for (int start = 0; start < 2; ++start) {
    logs_.clear();
    auto reg = Registry::open(db());
    EXPECT_TRUE(reg->memory_only());
    auto warns = logs_.at(log::Level::warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], StartsWith("open registry db at " + db().string() + " failed: "));
    EXPECT_THAT(warns[0], EndsWith("; fallback to memory-only"));
    EXPECT_THAT(logs_.at(log::Level::info), IsEmpty());
    // Nothing from the first start survives into the second.
    EXPECT_THAT(file_ids(*reg), IsEmpty());

    // In memory-only mode, adds and removals still work on the map, while the access log records
    // nothing and clearing it changes nothing.
    reg->add_file(file("a", 1));
    reg->add_file(file("b", 2));
    EXPECT_TRUE(reg->remove_file("a").value());
    reg->record_audit("upload", "1.2.3.4", "a.bin (42 bytes)");
    EXPECT_THAT(file_ids(*reg), ElementsAre("b"));
    EXPECT_THAT(reg->list_audit(200, 0), IsEmpty());
    reg->clear_audit();
  }
}

TEST_F(RegistryTest, AddingAnExistingIdReplacesInPlace) {
  auto reg = Registry::open(db());
  reg->add_file(file("a", 1));
  auto old_b = reg->add_file(file("b", 2)).value();
  reg->add_file(file("c", 3));
  auto b2 = file("b", 9);
  b2.name = "renamed.bin";
  // Replacing b must keep its middle position and return a new record, leaving the earlier shared
  // pointer as it was.
  auto new_b = reg->add_file(b2).value();

  EXPECT_THAT(file_ids(*reg), ElementsAre("a", "b", "c"));
  EXPECT_EQ(reg->find_file("b"), new_b);
  EXPECT_EQ(new_b->name, "renamed.bin");
  EXPECT_EQ(old_b->name, "b.bin");  // holders of the old record keep it unchanged

  reg->add_text(text("t", 1));
  reg->add_text(TextItem{"t", "second", "host", 2});
  EXPECT_EQ(reg->texts().size(), 1u);
  EXPECT_EQ(reg->find_text("t")->content, "second");

  Peek p(db());
  // Still three rows: the replacement overwrote b's row instead of adding one.
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM files"), 3);
  EXPECT_EQ(p.text("SELECT name FROM files WHERE id = 'b'"), "renamed.bin");
}

TEST_F(RegistryTest, AnItemWhoseRowIsRefusedIsNotShared) {
  {
    auto reg = Registry::open(db());
    reg->add_file(file("kept", 1));
    reg->add_text(text("kept", 1));
    // Every later insert fails, as on a full disk; a replaced id keeps its old record.
    Peek p(db());
    // Each trigger aborts every insert with the message no room, so both tables refuse writes from
    // here on.
    p.exec("CREATE TRIGGER no_files BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'no room'); END");
    p.exec("CREATE TRIGGER no_texts BEFORE INSERT ON texts BEGIN SELECT RAISE(ABORT, 'no room'); END");
    logs_.clear();
    for (const std::string id : {"new", "kept"}) {
      auto f = reg->add_file(file(id, 2));
      ASSERT_FALSE(f) << id;
      EXPECT_THAT(f.error().message(), StartsWith("persist: no room"));
      // The error comes from the trigger's abort, so it is not flagged as a full disk.
      EXPECT_FALSE(f.error().disk_full);
      auto t = reg->add_text(TextItem{id, "refused", "host", 2});
      ASSERT_FALSE(t) << id;
      EXPECT_THAT(t.error().message(), StartsWith("persist: no room"));
    }
    EXPECT_THAT(
        logs_.at(log::Level::warn),
        ElementsAre(StartsWith("persist add_file failed: no room"), StartsWith("persist add_text failed: no room"),
                    StartsWith("persist add_file failed: no room"), StartsWith("persist add_text failed: no room")));
    EXPECT_THAT(file_ids(*reg), ElementsAre("kept"));
    EXPECT_THAT(text_ids(*reg), ElementsAre("kept"));
    EXPECT_EQ(reg->find_text("kept")->content, "content of kept");
    // The cached listing must still hold the old text and none of the refused content.
    EXPECT_NE(reg->list_json()->find("content of kept"), std::string::npos);
    EXPECT_EQ(reg->list_json()->find("refused"), std::string::npos);

    p.exec("DROP TRIGGER no_files");
    p.exec("DROP TRIGGER no_texts");
    // With the triggers dropped, writes succeed again through the same open registry.
    EXPECT_TRUE(reg->add_text(text("later", 3)));
  }
  auto reg = Registry::open(db());
  EXPECT_THAT(file_ids(*reg), ElementsAre("kept"));
  // Reopening shows what was really stored: only the kept items, plus the text added after the
  // triggers were dropped.
  EXPECT_THAT(text_ids(*reg), ElementsAre("kept", "later"));
}

TEST_F(RegistryTest, RemovingKeepsTheOrderOfTheRest) {
  {
    auto reg = Registry::open(db());
    reg->add_file(file("a", 1));
    reg->add_file(file("b", 2));
    reg->add_file(file("c", 3));
    reg->add_text(text("t1", 1));
    reg->add_text(text("t2", 2));
    reg->add_text(text("t3", 3));

    auto removed = reg->remove_file("b").value();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, "b");
    EXPECT_TRUE(std::filesystem::exists(removed->path));  // the file on disk stays
    EXPECT_TRUE(reg->remove_text("t2").value());
    EXPECT_THAT(file_ids(*reg), ElementsAre("a", "c"));
    EXPECT_THAT(text_ids(*reg), ElementsAre("t1", "t3"));
    EXPECT_FALSE(reg->find_file("b"));

    // With the database write-locked elsewhere, a statement would wait for the
    // busy timeout and then warn; an unknown id must run none.
    Peek lock(db());
    lock.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(reg->remove_file("nope").value(), nullptr);
    EXPECT_EQ(reg->remove_text("nope").value(), nullptr);
    // b was removed above, so it is now unknown too and must also skip the database.
    EXPECT_EQ(reg->remove_file("b").value(), nullptr);
    lock.exec("ROLLBACK");
    // No warning shows that none of the three removals touched the locked database.
    EXPECT_THAT(logs_.at(log::Level::warn), IsEmpty());
  }
  auto reg = Registry::open(db());
  EXPECT_THAT(file_ids(*reg), ElementsAre("a", "c"));
  EXPECT_THAT(text_ids(*reg), ElementsAre("t1", "t3"));
}

// The access log only logs a failure; an add or a removal is refused, and the
// map stays as it was.
TEST_F(RegistryTest, DatabaseFailuresRefuseAddsAndRemovalsAndOnlyLogForTheAccessLog) {
  auto reg = Registry::open(db());
  reg->add_file(file("a", 1));
  reg->add_text(text("t", 1));
  {
    Peek p(db());
    // Dropping all three tables under the open registry makes every later statement fail with no
    // such table.
    p.exec("DROP TABLE files");
    p.exec("DROP TABLE texts");
    p.exec("DROP TABLE audit_logs");
  }
  logs_.clear();
  EXPECT_FALSE(reg->add_file(file("b", 2)));
  EXPECT_FALSE(reg->add_text(text("u", 2)));
  auto file_kept = reg->remove_file("a");
  ASSERT_FALSE(file_kept);
  EXPECT_THAT(file_kept.error().message(), StartsWith("persist: no such table: files"));
  EXPECT_FALSE(file_kept.error().disk_full);
  EXPECT_FALSE(reg->remove_text("t"));
  reg->record_audit("login", "1.2.3.4", "ok");

  EXPECT_THAT(file_ids(*reg), ElementsAre("a"));
  EXPECT_THAT(text_ids(*reg), ElementsAre("t"));
  EXPECT_THAT(logs_.at(log::Level::warn), ElementsAre(StartsWith("persist add_file failed: no such table: files"),
                                                      StartsWith("persist add_text failed: no such table: texts"),
                                                      StartsWith("persist remove_file failed: no such table: files"),
                                                      StartsWith("persist remove_text failed: no such table: texts")));
  // A failed access-log write is logged only at debug level, and the caller sees no error.
  EXPECT_THAT(logs_.at(log::Level::debug),
              ElementsAre(StartsWith("audit log insert failed: no such table: audit_logs")));
  EXPECT_THAT(reg->list_audit(200, 0), IsEmpty());
  reg->clear_audit();  // fails quietly
}

TEST_F(RegistryTest, PathTextIsWrittenAsValidUtf8) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows paths are UTF-16: they hold no bytes that are not text";
#endif
  auto reg = Registry::open(db());
  auto f = file("raw", 1, false);
  // The path holds valid UTF-8, then two stray bytes, then a multibyte sequence cut off at the
  // end.
  f.path = std::filesystem::path(std::string("/srv/caf\xC3\xA9-\xFF\xFEz-\xE2\x82"));
  reg->add_file(f);
  EXPECT_EQ(reg->find_file("raw")->path, f.path);  // the map keeps the real path
  // In the database, each stray byte and the cut-off sequence become one replacement character
  // each, while the valid UTF-8 stays as it is.
  EXPECT_EQ(Peek(db()).text("SELECT path FROM files WHERE id = 'raw'"),
            "/srv/caf\xC3\xA9-\xEF\xBF\xBD\xEF\xBF\xBDz-\xEF\xBF\xBD");
}

TEST_F(RegistryTest, AccessLogListsNewestFirstAndSkipsUnreadableRows) {
  auto reg = Registry::open(db());
  auto before = static_cast<std::int64_t>(unix_now());
  reg->record_audit("login", "10.0.0.1", "ok");
  reg->record_audit("upload", "10.0.0.2", "a.txt (3 bytes)");
  reg->record_audit("download", "10.0.0.3", "a.txt");
  // This raw insert takes id 4 with a blob kind that cannot be read back, so the listing below
  // skips it.
  Peek(db()).exec("INSERT INTO audit_logs(ts, kind, ip, detail) VALUES(1, X'00FF', 'ip', 'blob kind')");
  reg->record_audit("file_delete", "host", "a.txt");

  auto all = reg->list_audit(200, 0);
  // Newest first: ids 5, 3, 2, 1, with 4 missing.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, 5);
  EXPECT_EQ(all[0].kind, "file_delete");
  EXPECT_EQ(all[0].ip, "host");
  EXPECT_EQ(all[1].id, 3);
  EXPECT_EQ(all[3].id, 1);
  EXPECT_EQ(all[3].detail, "ok");
  EXPECT_GE(all[3].ts, before);
  EXPECT_LE(all[3].ts, static_cast<std::int64_t>(unix_now()));

  // The page window counts rows of the query, the unreadable one included.
  auto page = reg->list_audit(2, 1);
  // A window of two rows after the first covers ids 4 and 3; 4 is dropped after the window is
  // taken, leaving only 3.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, 3);
}

TEST_F(RegistryTest, AccessLogTrimsEvery200IdsKeeping2000) {
  auto reg = Registry::open(db());
  Peek p(db());
  auto count = [&] { return p.integer("SELECT COUNT(*) FROM audit_logs"); };
  for (int i = 1; i <= 200; ++i) reg->record_audit("login", "1.1.1.1", std::to_string(i));
  EXPECT_EQ(count(), 200);  // the trim at id 200 deletes nothing
  for (int i = 201; i <= 2199; ++i) reg->record_audit("login", "1.1.1.1", std::to_string(i));
  EXPECT_EQ(count(), 2199);  // nor at 2000, with exactly 2000 rows
  // Id 2200 is a multiple of 200 and the table then holds 2200 rows, so the trim keeps the newest
  // 2000: ids 201 to 2200.
  reg->record_audit("login", "1.1.1.1", "2200");
  EXPECT_EQ(count(), 2000);
  EXPECT_EQ(p.integer("SELECT MIN(id) FROM audit_logs"), 201);
  EXPECT_EQ(p.integer("SELECT MAX(id) FROM audit_logs"), 2200);
}

TEST_F(RegistryTest, AccessLogIdsContinueAfterClearing) {
  {
    auto reg = Registry::open(db());
    // After 198 rows and a clear, the next id is still 199: clearing removes rows without
    // restarting the ids.
    for (int i = 0; i < 198; ++i) reg->record_audit("login", "1.1.1.1", "ok");
    reg->clear_audit();
    EXPECT_THAT(reg->list_audit(200, 0), IsEmpty());
    reg->record_audit("text_add", "1.1.1.1", "5 chars");
    auto rows = reg->list_audit(200, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 199);
  }
  // A reopened registry continues from the stored ids as well, giving 200.
  auto reg = Registry::open(db());
  reg->record_audit("text_add", "1.1.1.1", "6 chars");
  auto rows = reg->list_audit(200, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 200);
}

}  // namespace
}  // namespace harbolite

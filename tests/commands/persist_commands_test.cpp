// The host's own sharing when the database refuses the row (as on a full
// disk, here a trigger that fails every insert): nothing is shared, the page
// is told why, and a clipboard image leaves no file behind.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace harbolite;
using namespace harbolite::testing;

namespace {

// Opens the server's database on a second connection and adds BEFORE INSERT triggers on files and
// texts that abort every insert with "no room". Reads still work. sqlite3_exec runs both
// statements from the one string. The ASSERT inside this void helper only returns from the helper,
// not from the test.
void refuse_inserts(const fs::path& db) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.string().c_str(), &h), SQLITE_OK);
  const char* sql =
      "CREATE TRIGGER no_files BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'no room'); END;"
      "CREATE TRIGGER no_texts BEFORE INSERT ON texts BEGIN SELECT RAISE(ABORT, 'no room'); END;";
  EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

}  // namespace

TEST(PersistCommands, RefusedRowsShareNothing) {
  TestServer server;
  FakeDesktop desktop;
  commands::CommandContext ctx{server.slot(), {}, &desktop};
  auto events = server.state()->events()->subscribe();
  const fs::path local = server.data_dir() / "local.txt";
  std::ofstream(local) << "local bytes";
  // The triggers go in after the server is up, so startup is unaffected and only the shares below
  // meet them.
  refuse_inserts(server.db_path());

  // Text and image shares both fail with the database message behind a "persist: " prefix.
  desktop.text = "clipboard text";
  auto text = call(ctx, "share_clipboard");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("persist: no room")) << text.error();

  desktop.image = commands::ClipboardImage{2, 2, 8, std::vector<std::uint8_t>(16, 0x80)};
  auto image = call(ctx, "share_clipboard");
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().starts_with("persist: no room")) << image.error();
  EXPECT_TRUE(fs::is_empty(server.upload_dir())) << "the refused image's folder is removed";

  json::array paths{json::string(local.string())};
  // Local files are answered path by path. The refused one lands in skipped with the same prefixed
  // reason, while the call as a whole still succeeds.
  auto shared = call(ctx, "share_local_files", json::serialize(json::object{{"paths", paths}}));
  ASSERT_TRUE(shared) << shared.error();
  auto r = json::parse(*shared).as_object();
  EXPECT_TRUE(r.at("added").as_array().empty());
  ASSERT_EQ(r.at("skipped").as_array().size(), 1u);
  const auto& skipped = r.at("skipped").as_array()[0].as_object();
  EXPECT_EQ(skipped.at("path").as_string(), local.string());
  EXPECT_TRUE(std::string(skipped.at("reason").as_string()).starts_with("persist: no room")) << *shared;
  EXPECT_TRUE(fs::exists(local)) << "a local file is never touched";

  // An empty registry and no events mean that no half-shared item reached the page.
  EXPECT_TRUE(server.state()->registry()->files().empty());
  EXPECT_TRUE(server.state()->registry()->texts().empty());
  EXPECT_TRUE(drain(*events).empty());
}

// The host utilities through the dispatcher: tray texts, autostart, the
// access log and the adapter list.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.hpp"
#include "support.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace harbolite;
using namespace harbolite::testing;

namespace {

// Marks the test failed on an error answer but returns null instead of aborting, so the remaining
// checks still run. A success is parsed as JSON.
json::value ok(const commands::Answer& a) {
  EXPECT_TRUE(a.has_value()) << a.error();
  return a ? json::parse(*a) : json::value();
}

// Concatenates n copies of s. With a three-byte UTF-8 character, repeat("共", 20) is 20 characters
// but 60 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Each case drives update_tray_status and then reads the last tray state recorded by the fake
// desktop.
TEST(UpdateTrayStatus, TextsAndTheShortenedUrl) {
  ServerSlot slot;
  FakeDesktop desktop;
  commands::CommandContext ctx{slot, {}, &desktop};
  // The 29-character prefix plus 11 characters gives exactly 40, the longest URL that is shown
  // whole.
  std::string url40 = "http://192.168.100.200:18888/" + std::string(11, 'x');
  ASSERT_EQ(url40.size(), 40u);
  // At 41 characters the label keeps the first 20 and the last 20 around "...", because substr(21)
  // skips index 20, the middle character.
  std::string url41 = url40 + "y";
  std::string cjk35 = "http://" + repeat("共", 28);  // 35 characters, 91 bytes

  struct Case {
    bool running;
    std::string url;
    std::string status, open;
    bool enabled;
    std::string tooltip;
  } cases[] = {
      {true, url40, "● 正在分享", "打开分享页 (" + url40 + ")", true, "Harbolite - 正在分享"},
      {true, url41, "● 正在分享", "打开分享页 (" + url41.substr(0, 20) + "..." + url41.substr(21) + ")", true,
       "Harbolite - 正在分享"},
      {true, cjk35, "● 正在分享", "打开分享页 (" + cjk35 + ")", true, "Harbolite - 正在分享"},
      {true, "", "● 正在分享", "打开分享页", false, "Harbolite - 正在分享"},
      {false, url41, "○ 服务已停止", "打开分享页", false, "Harbolite - 未开启"},
  };
  for (const auto& c : cases) {
    std::string args = json::serialize(json::object{{"running", c.running}, {"shareUrl", c.url}});
    EXPECT_TRUE(ok(call(ctx, "update_tray_status", args)).is_null());
    ASSERT_FALSE(desktop.trays.empty());
    const auto& t = desktop.trays.back();
    EXPECT_EQ(t.status_text, c.status) << c.url;
    EXPECT_EQ(t.open_text, c.open) << c.url;
    EXPECT_EQ(t.open_enabled, c.enabled) << c.url;
    EXPECT_EQ(t.tooltip, c.tooltip);
    // Only the label is shortened; the URL stored on the tray keeps every character.
    EXPECT_EQ(t.share_url, c.url) << "stored whole";
  }
  // A shortened 41-character CJK URL cuts at characters, never inside one.
  std::string cjk41 = repeat("共", 41);
  // 41 characters take 123 bytes. Shortening counts characters, so each side keeps 20 whole
  // characters instead of cutting a multi-byte sequence.
  ok(call(ctx, "update_tray_status", json::serialize(json::object{{"running", true}, {"shareUrl", cjk41}})));
  EXPECT_EQ(desktop.trays.back().open_text, "打开分享页 (" + repeat("共", 20) + "..." + repeat("共", 20) + ")");

  // With the tray marked as not built, and with no desktop at all, the tray command and
  // show_main_window still answer null rather than failing.
  desktop.tray_built = false;
  EXPECT_TRUE(ok(call(ctx, "update_tray_status", R"({"running":true,"shareUrl":"u"})")).is_null());
  commands::CommandContext headless{slot, {}, nullptr};
  EXPECT_TRUE(ok(call(headless, "update_tray_status", R"({"running":true,"shareUrl":"u"})")).is_null());
  EXPECT_TRUE(ok(call(headless, "show_main_window")).is_null());
}

// Autostart detection matches the argument exactly, so a suffix or a change of case does not
// count. quit_app records exit code 0 on the desktop.
TEST(WindowCommands, QuitAndAutostartFlag) {
  ServerSlot slot;
  FakeDesktop desktop;
  commands::CommandContext ctx{slot, {"/usr/bin/harbolite", "--flag-from-autostart"}, &desktop};
  EXPECT_EQ(ok(call(ctx, "is_launched_by_autostart")), true);
  EXPECT_TRUE(ok(call(ctx, "quit_app")).is_null());
  EXPECT_EQ(desktop.exit_code, 0);

  for (auto args : std::initializer_list<std::vector<std::string>>{
           {"harbolite"}, {"harbolite", "--flag-from-autostart=1"}, {"harbolite", "--FLAG-FROM-AUTOSTART"}}) {
    commands::CommandContext other{slot, args, &desktop};
    EXPECT_EQ(ok(call(other, "is_launched_by_autostart")), false) << args.back();
  }
}

// set_auto_start writes autostart/Harbolite.desktop under XDG_CONFIG_HOME, naming this executable
// and the autostart flag, and deletes it again. Deleting the absent entry a second time is an
// error. The variable is process-wide, hence the unsetenv at the end.
TEST(SetAutoStart, WritesAndRemovesTheXdgEntry) {
  TempDir cfg("harbolite-config");
  ::setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);
  ServerSlot slot;
  commands::CommandContext ctx{slot, {}, nullptr};
  EXPECT_TRUE(ok(call(ctx, "set_auto_start", R"({"enabled":true})")).is_null());
  std::ifstream in(cfg / "autostart" / "Harbolite.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(platform::self_exe().value().string()), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("--flag-from-autostart"), std::string::npos);
  EXPECT_TRUE(platform::autostart_is_enabled().value());

  EXPECT_TRUE(ok(call(ctx, "set_auto_start", R"({"enabled":false})")).is_null());
  EXPECT_FALSE(fs::exists(cfg / "autostart" / "Harbolite.desktop"));
  auto again = call(ctx, "set_auto_start", R"({"enabled":false})");
  EXPECT_FALSE(again.has_value()) << "removing a missing entry is the facility's error";
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(AuditLogs, ClampedNewestFirstAndCleared) {
  TestServer server;
  commands::CommandContext ctx{server.slot(), {}, nullptr};
  auto& reg = *server.state()->registry();
  // 510 rows is more than the 500 that the largest page may return, so the upper clamp is
  // exercised.
  for (int i = 0; i < 510; ++i) reg.record_audit("text_add", "10.0.0.1", "row " + std::to_string(i));

  auto list = [&](std::string_view args) { return ok(call(ctx, "list_audit_logs", args)).as_array(); };
  auto all = list("{}");
  // With no arguments a page holds 200 rows, newest first. Ids fall from one row to the next, and
  // "id" is the first key of each row.
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0].at("detail"), "row 509");
  EXPECT_GT(all[0].at("id").as_int64(), all[1].at("id").as_int64());
  EXPECT_EQ(all[0].as_object().begin()->key(), "id");

  // Row k of a page starting at offset o is "row (509 - o - k)". A limit of 0 or below gives one
  // row, 10000 is cut to 500, and null acts as if absent. A negative offset counts as 0, and
  // offset 505 leaves rows 4 to 0, five in all.
  struct Case {
    const char* args;
    std::size_t count;
    const char* first;
  } cases[] = {
      {R"({"limit":0})", 1, "row 509"},
      {R"({"limit":-5})", 1, "row 509"},
      {R"({"limit":10000})", 500, "row 509"},
      {R"({"limit":null,"offset":null})", 200, "row 509"},
      {R"({"limit":3,"offset":-3})", 3, "row 509"},
      {R"({"limit":3,"offset":2})", 3, "row 507"},
      {R"({"limit":500,"offset":505})", 5, "row 4"},
  };
  for (const auto& c : cases) {
    auto rows = list(c.args);
    EXPECT_EQ(rows.size(), c.count) << c.args;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].at("detail"), c.first) << c.args;
    }
  }

  // Keeps the highest id so it can be compared after the clear.
  auto last_id = all[0].at("id").as_int64();
  EXPECT_TRUE(ok(call(ctx, "clear_audit_logs")).is_null());
  EXPECT_TRUE(list("{}").empty());
  // The first row after a clear gets an id above every earlier one, so clearing does not restart
  // the numbering.
  reg.record_audit("login_fail", "10.0.0.2", "");
  auto after = list("{}");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0].at("id").as_int64(), last_id) << "ids go on after a clear";
}

TEST(NetworkInterfaces, LoopbackListedWithBothFamilies) {
  ServerSlot slot;
  commands::CommandContext ctx{slot, {}, nullptr};
  auto list = ok(call(ctx, "get_network_interfaces")).as_array();
  bool v4 = false;
  for (const auto& n : list) {
    auto& o = n.as_object();
    EXPECT_EQ(o.size(), 4u);
    EXPECT_EQ(o.begin()->key(), "name");
    if (o.at("ip") == "127.0.0.1") {
      v4 = true;
      EXPECT_TRUE(o.at("isLoopback").as_bool());
      EXPECT_FALSE(o.at("isIpv6").as_bool());
    }
    if (o.at("ip") == "::1") {
      EXPECT_TRUE(o.at("isLoopback").as_bool() && o.at("isIpv6").as_bool());
    }
    EXPECT_EQ(o.at("ip").as_string().find('%'), json::string::npos) << "no zone";
  }
  EXPECT_TRUE(v4) << json::serialize(list);
}

// HOME and XDG_CONFIG_HOME point into a fresh folder, so neither a real user-dirs.dirs nor a real
// Downloads folder can leak into the results.
TEST(DownloadDir, FromUserDirsElseTheUsualFolder) {
  TempDir home("harbolite-home");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  fs::create_directories(home / "cfg");
  // The ofstream truncates the file, so each case sees only its own text.
  auto dirs = [&](std::string_view text) { std::ofstream(home / "cfg" / "user-dirs.dirs") << text; };

  // With no user-dirs entry and no ~/Downloads, the answer is no folder at all rather than a
  // made-up path.
  EXPECT_FALSE(platform::user_download_dir()) << "no entry and no ~/Downloads";
  fs::create_directory(home / "Downloads");
  EXPECT_EQ(platform::user_download_dir().value(), home / "Downloads");

  struct Case {
    std::string text;
    fs::path want;
  } cases[] = {
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", home / "Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/drop\"\n", "/srv/drop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home / "Downloads"},  // the home folder itself switches it off
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", home / "Downloads"},
  };
  // $HOME is expanded and an absolute path is taken as written. An entry that names the home
  // folder itself, and a file with no XDG_DOWNLOAD_DIR, both fall back to ~/Downloads, which
  // exists by now.
  for (const auto& c : cases) {
    dirs(c.text);
    EXPECT_EQ(platform::user_download_dir().value(), c.want) << c.text;
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

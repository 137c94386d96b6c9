// The commands through the headless host, as outside checks drive it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace harbolite::testing;

namespace {

// Serializes a server configuration with autostart, password, HTTPS and IPv6 binding off, and with
// port 0 so that any free port is taken. A test that needs the real port reads it back from the
// start_server answer instead of assuming one.
std::string config_json(const fs::path& upload_dir) {
  return json::serialize(json::object{{"autoStart", false},
                                      {"uploadDir", upload_dir.string()},
                                      {"port", 0},
                                      {"passwordEnabled", false},
                                      {"password", ""},
                                      {"httpsEnabled", false},
                                      {"bindIpv6", false}});
}

// Wraps that configuration in one start_server command string, which is the form each entry of the
// list given to run_headless takes.
std::string start_line(const fs::path& upload_dir) {
  return R"({"cmd":"start_server","args":{"config":)" + config_json(upload_dir) + "}}";
}

// Stand-ins for an active ufw and for pkexec, which writes each argument it
// got on its own line, then "end".
void write_stub(const fs::path& dir, const fs::path& record) {
  // Answering "Status: active" makes ufw look like the firewall in use. Once this stub is deleted,
  // the repair command finds no firewall to ask about.
  fs::path ufw = dir / "ufw";
  std::ofstream(ufw) << "#!/bin/sh\necho 'Status: active'\n";
  // Without the execute bit the shell's PATH search skips the file, so the system's own tool would
  // run instead.
  fs::permissions(ufw, fs::perms::owner_all);
  fs::path stub = dir / "pkexec";
  // The stub writes to record.tmp and renames it only after "end" is in, so a poll that sees the
  // record file never reads it half written.
  std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                      << ".tmp'\necho end >> '" << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '"
                      << record.string() << "'\n";
  fs::permissions(stub, fs::perms::owner_all);
}

// Returns each line without its newline. A file that cannot be opened gives an empty vector,
// because the first getline already fails.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// For port 18888 this yields ufw, allow, 18888/tcp, comment, Harbolite-18888, end. The trailing
// "end" is the stub's own marker, so an exact match also rules out extra arguments.
std::vector<std::string> expected_repair(int port) {
  return {"ufw", "allow", std::to_string(port) + "/tcp", "comment", "Harbolite-" + std::to_string(port), "end"};
}

}  // namespace

// Nine commands go to one headless run, before and after start_server. With no clipboard the
// second share_clipboard still fails, the tray and window commands answer null, and the dry-run
// clean-up lists only the orphan.
TEST(HeadlessCommands, AnswersWithoutWindowTrayOrClipboard) {
  TempDir data("harbolite-data"), up("harbolite-up");
  // A 16-character folder name has the shape of a file id, so clean-up examines it, and no record
  // claims the file inside it.
  fs::create_directories(up / "ZZZZZZZZZZZZZZZZ");
  std::ofstream(up / "ZZZZZZZZZZZZZZZZ" / "orphan") << "1234";
  // local.txt sits at the top of the upload folder, where clean-up never looks, so sharing it in
  // place adds nothing to the orphan list.
  std::ofstream(up / "local.txt") << "local";
  auto run = run_headless(
      {
          R"({"cmd":"share_clipboard"})",
          start_line(up.path()),
          R"({"cmd":"share_clipboard"})",
          R"({"cmd":"update_tray_status","args":{"running":true,"shareUrl":"http://x"}})",
          R"({"cmd":"show_main_window"})",
          R"({"cmd":"share_local_files","args":{"paths":[")" + (up / "local.txt").string() + R"("]}})",
          R"({"cmd":"cleanup_orphans","args":{"dryRun":true}})",
          R"({"cmd":"list_audit_logs","args":{"limit":5}})",
          R"({"cmd":"clear_audit_logs"})",
      },
      {"XDG_DATA_HOME=" + data.path().string()});
  // Exactly nine answers shows the host replied to every line, including the failing ones, and
  // kept reading after each error.
  ASSERT_EQ(run.answers.size(), 9u) << run.log;
  EXPECT_EQ(run.answers[0], R"({"error":"服务未运行"})");
  EXPECT_NE(run.answers[1].find(R"("running":true)"), std::string::npos) << run.answers[1];
  EXPECT_EQ(run.answers[2], R"({"error":"剪贴板为空或格式不支持"})");
  EXPECT_EQ(run.answers[3], R"({"ok":null})");
  EXPECT_EQ(run.answers[4], R"({"ok":null})");
  auto shared = json::parse(run.answers[5]).at("ok").as_object();
  ASSERT_EQ(shared.at("added").as_array().size(), 1u);
  std::string id(shared.at("added").as_array()[0].at("id").as_string());
  // totalSize 4 is the length of the "1234" written into the orphan, and removed stays false on a
  // dry run.
  EXPECT_EQ(run.answers[6], R"({"ok":{"items":[{"path":")" + (up / "ZZZZZZZZZZZZZZZZ" / "orphan").string() +
                                R"(","size":4}],"totalSize":4,"removed":false}})");
  EXPECT_EQ(run.answers[7], R"({"ok":[]})") << "the host's own sharing writes no access-log row";
  EXPECT_EQ(run.answers[8], R"({"ok":null})");
  // A run in which some commands failed still exits with status 0.
  EXPECT_EQ(run.exit_status, 0);

  // Reveal has no file manager here: a clear reason, not a silent success.
  auto reveal =
      run_headless({start_line(up.path()),
                    R"({"cmd":"share_local_files","args":{"paths":[")" + (up / "local.txt").string() + R"("]}})",
                    R"({"cmd":"reveal_shared_file","args":{"id":"missing-id"}})"},
                   {"XDG_DATA_HOME=" + data.path().string()});
  ASSERT_EQ(reveal.answers.size(), 3u) << reveal.log;
  // An id that no record has is refused with the missing-record error, the same answer a run with
  // a desktop gives.
  EXPECT_EQ(reveal.answers[2], R"({"error":"记录不存在"})");
}

// /dev/null is not a folder, so nothing can be created under this XDG_DATA_HOME. The server still
// starts, the access log lists nothing, and clearing it answers null.
TEST(HeadlessCommands, MemoryOnlyRegistryHasAnEmptyAccessLog) {
  TempDir up("harbolite-up");
  auto run = run_headless({start_line(up.path()), R"({"cmd":"list_audit_logs"})", R"({"cmd":"clear_audit_logs"})"},
                          {"XDG_DATA_HOME=/dev/null/none"});
  ASSERT_EQ(run.answers.size(), 3u) << run.log;
  EXPECT_NE(run.answers[0].find(R"("running":true)"), std::string::npos) << run.answers[0] << run.log;
  EXPECT_EQ(run.answers[1], R"({"ok":[]})");
  EXPECT_EQ(run.answers[2], R"({"ok":null})");
}

TEST(HeadlessCommands, FirewallRepairStartsPkexecWithTheExactArguments) {
  TempDir data("harbolite-data"), up("harbolite-up"), stub("harbolite-stub");
  const fs::path record = stub / "args";
  write_stub(stub.path(), record);
  // The stub folder goes first on PATH, so pkexec and ufw resolve to the stubs while the rest of
  // the system PATH stays reachable.
  std::string path = "PATH=" + stub.path().string() + ":" + std::getenv("PATH");

  // With no server running, the rule is requested for port 18888. The answer may arrive before the
  // stub has run, hence the polling wait.
  auto idle = run_headless({R"({"cmd":"repair_firewall_rule"})"}, {path, "XDG_DATA_HOME=" + data.path().string()});
  ASSERT_EQ(idle.answers.size(), 1u) << idle.log;
  EXPECT_EQ(idle.answers[0], R"({"ok":{"requested":true}})");
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); })) << "stub never ran";
  EXPECT_EQ(read_lines(record), expected_repair(18888));
  // Removing the record means the next wait sees only the next stub run, not this one's file.
  fs::remove(record);

  auto running = run_headless({start_line(up.path()), R"({"cmd":"repair_firewall_rule"})"},
                              {path, "XDG_DATA_HOME=" + data.path().string()});
  ASSERT_EQ(running.answers.size(), 2u) << running.log;
  // This is the port bound from the port-0 configuration, and the repair request must name it in
  // place of 18888.
  int port = static_cast<int>(json::parse(running.answers[0]).at("ok").at("port").as_int64());
  EXPECT_EQ(running.answers[1], R"({"ok":{"requested":true}})");
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); })) << "stub never ran";
  EXPECT_EQ(read_lines(record), expected_repair(port));

  // With PATH reduced to the stub folder and pkexec deleted, launching pkexec fails and the OS
  // error text is passed through in the answer. ufw is still found there, so the repair is still
  // attempted.
  fs::remove(stub / "pkexec");
  auto missing = run_headless({R"({"cmd":"repair_firewall_rule"})"},
                              {"PATH=" + stub.path().string(), "XDG_DATA_HOME=" + data.path().string()});
  ASSERT_EQ(missing.answers.size(), 1u) << missing.log;
  EXPECT_EQ(missing.answers[0], R"x({"error":"launch pkexec failed: No such file or directory (os error 2)"})x");

  // Neither firewalld nor ufw: nothing to ask for, and the answer says so.
  fs::remove(stub / "ufw");
  // With ufw gone as well, nothing is launched and requested comes back false.
  auto open = run_headless({R"({"cmd":"repair_firewall_rule"})"},
                           {"PATH=" + stub.path().string(), "XDG_DATA_HOME=" + data.path().string()});
  ASSERT_EQ(open.answers.size(), 1u) << open.log;
  EXPECT_EQ(open.answers[0], R"({"ok":{"requested":false}})");
}

// The third command follows quit_app and is never answered. quit_app itself answers null, then the
// host stops the server and exits with status 0.
TEST(HeadlessCommands, QuitAnswersThenStopsTheServerAndExits) {
  TempDir data("harbolite-data"), up("harbolite-up");
  auto run = run_headless({start_line(up.path()), R"({"cmd":"quit_app"})", R"({"cmd":"get_server_status"})"},
                          {"XDG_DATA_HOME=" + data.path().string()});
  ASSERT_EQ(run.answers.size(), 2u) << "nothing after quit_app is read: " << run.log;
  EXPECT_EQ(run.answers[1], R"({"ok":null})");
  EXPECT_EQ(run.exit_status, 0);
}

TEST(HeadlessCommands, NetworkInterfacesInANamespaceOfOurOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // A dummy adapter where the kernel has the module, else a bridge: both are
  // adapters with only the addresses given here.
  const std::string setup =
      "ip link set lo up && (ip link add hb0 type dummy 2>/dev/null || ip link add hb0 type bridge) && "
      "ip addr add 10.20.30.40/24 dev hb0 && ip addr add 10.20.31.1/24 dev hb0 && "
      "ip addr add fd12:3400:0:0::7/64 dev hb0 nodad && ip addr add fe80::1:2/64 dev hb0 nodad && "
      "ip link set hb0 up";
  // The setup runs in a fresh network namespace, so only lo and hb0 exist, and the listed
  // addresses are the ones set above plus any the kernel adds.
  auto run = run_headless({R"({"cmd":"get_network_interfaces"})"}, {}, setup, /*new_netns=*/true);
  ASSERT_EQ(run.answers.size(), 1u) << run.log;
  auto list = json::parse(run.answers[0]).at("ok").as_array();
  std::vector<std::string> got;
  for (const auto& n : list) {
    // Each entry becomes "name ip v4|v6 [loop]". The address set as fd12:3400:0:0::7 is expected
    // back in compressed form, fd12:3400::7.
    got.push_back(std::string(n.at("name").as_string()) + " " + std::string(n.at("ip").as_string()) +
                  (n.at("isIpv6").as_bool() ? " v6" : " v4") + (n.at("isLoopback").as_bool() ? " loop" : ""));
  }
  // Every address we set is there (the kernel may add a link-local one of its
  // own), adapter by adapter: lo's addresses, then hb0's.
  for (auto want : {"lo 127.0.0.1 v4 loop", "lo ::1 v6 loop", "hb0 10.20.30.40 v4", "hb0 10.20.31.1 v4",
                    "hb0 fd12:3400::7 v6", "hb0 fe80::1:2 v6"})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << " in " << ::testing::PrintToString(got);
  ASSERT_FALSE(got.empty());
  // From the first hb0 entry to the end nothing but hb0 may appear, which proves all of lo's
  // entries come before hb0's rather than being interleaved.
  auto first_hb0 = std::find_if(got.begin(), got.end(), [](auto& g) { return g.starts_with("hb0 "); });
  EXPECT_TRUE(std::all_of(first_hb0, got.end(), [](auto& g) { return g.starts_with("hb0 "); }))
      << ::testing::PrintToString(got);
  // No entry may come from any other adapter.
  for (const auto& g : got) EXPECT_TRUE(g.starts_with("lo ") || g.starts_with("hb0 ")) << g;
}

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/platform.hpp"
#include "server/firewall.hpp"

namespace harbolite {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "harbolite-fw-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program stub that records its arguments, one per line, and prints
// $STUB_OUT. `dir` comes first on PATH while the guard lives.
class StubPath {
 public:
  explicit StubPath(const fs::path& dir, bool keep_rest = true) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    std::string path = dir.string();
    if (keep_rest && old) path += ":" + old_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~StubPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

void make_recording_stub(const fs::path& dir, const std::string& name, int exit_code = 0) {
  auto args = (dir / (name + ".args")).string();
  write_script(dir / name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args +
                               ".tmp'\nmv '" + args + ".tmp' '" + args + "'\nprintf '%s' \"$STUB_OUT\"\nexit " +
                               std::to_string(exit_code) + "\n");
}

struct Line {
  log::Level level;
  std::string target, message;
};

class LogCapture {
 public:
  LogCapture() {
    log::set_test_sink([this](log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { log::set_test_sink(nullptr); }
  std::vector<Line> firewall_lines() {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (auto& l : lines_)
      if (l.target == log::target::firewall) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

class Firewall : public ::testing::Test {
 protected:
  void SetUp() override { make_recording_stub(dir_.path(), "netsh", 0); }
  void TearDown() override { ::unsetenv("STUB_OUT"); }

  Line probe_one(std::uint16_t port, const std::string& out) {
    ::setenv("STUB_OUT", out.c_str(), 1);
    StubPath path(dir_.path());
    LogCapture cap;
    check_firewall_rule(port);
    auto lines = cap.firewall_lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Line{log::Level::off, "", ""} : lines.front();
  }

  TempDir dir_;
};

TEST_F(Firewall, ExistingRuleAndExactArguments) {
  // Mixed-in bytes that are not UTF-8 do not hide the name.
  Line l = probe_one(8080, "\xff\xfe\r\nRule Name:                 Harbolite-8080\r\n\xc3");
  EXPECT_EQ(l.level, log::Level::info);
  EXPECT_EQ(l.message, "firewall rule `Harbolite-8080` exists");
  EXPECT_EQ(read_file(dir_.path() / "netsh.args"), "advfirewall\nfirewall\nshow\nrule\nname=Harbolite-8080\n");
}

TEST_F(Firewall, MissingRule) {
  // "Harbolite-808" is not the rule of port 8080.
  Line l = probe_one(8080, "No rules match the specified criteria. Harbolite-808\r\n");
  EXPECT_EQ(l.level, log::Level::warn);
  EXPECT_EQ(l.message,
            "firewall rule `Harbolite-8080` missing. LAN peers may not reach this port. You can click 'Repair "
            "firewall rule' in Settings to add it (requires UAC).");
}

TEST_F(Firewall, ExitStatusIsNotLookedAt) {
  make_recording_stub(dir_.path(), "netsh", 1);
  Line l = probe_one(18888, "Harbolite-18888");
  EXPECT_EQ(l.level, log::Level::info);
  EXPECT_EQ(l.message, "firewall rule `Harbolite-18888` exists");
}

TEST_F(Firewall, NetshMissing) {
  TempDir empty;
  StubPath path(empty.path(), false);
  LogCapture cap;
  check_firewall_rule(8080);
  auto lines = cap.firewall_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].message, "firewall check failed: No such file or directory (os error 2)");
}

TEST_F(Firewall, ProbeRunsAtMostOncePerProcess) {
  StubPath path(dir_.path());
  LogCapture cap;
  bool first = firewall_probe_once(8080);
  EXPECT_EQ(fs::exists(dir_.path() / "netsh.args"), first);
  fs::remove(dir_.path() / "netsh.args");
  EXPECT_FALSE(firewall_probe_once(8080));
  EXPECT_FALSE(firewall_probe_once(9090));
  EXPECT_FALSE(fs::exists(dir_.path() / "netsh.args"));
}

TEST(FirewallRepair, ArgumentsAndLaunch) {
  const std::vector<std::string> want = {
      "-NoProfile", "-NonInteractive", "-Command",
      "Start-Process netsh -ArgumentList 'advfirewall firewall add rule name=\"Harbolite-8080\" dir=in "
      "action=allow protocol=TCP localport=8080 profile=any' -Verb RunAs -WindowStyle Hidden"};
  EXPECT_EQ(repair_firewall_args(8080), want);
  EXPECT_EQ(repair_firewall_args(18888)[3],
            "Start-Process netsh -ArgumentList 'advfirewall firewall add rule name=\"Harbolite-18888\" dir=in "
            "action=allow protocol=TCP localport=18888 profile=any' -Verb RunAs -WindowStyle Hidden");

  TempDir dir;
  make_recording_stub(dir.path(), "powershell");
  {
    StubPath path(dir.path());
    ASSERT_TRUE(launch_firewall_repair(8080));
  }
  auto args = dir.path() / "powershell.args";
  for (int i = 0; i < 500 && !fs::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The script reaches the program as one argument, quotes untouched.
  EXPECT_EQ(read_file(args), want[0] + "\n" + want[1] + "\n" + want[2] + "\n" + want[3] + "\n");

  TempDir empty;
  StubPath path(empty.path(), false);
  auto r = launch_firewall_repair(8080);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "launch powershell failed: No such file or directory (os error 2)");
}

// ------------------------------------------------------------ process spawning

TEST(Process, CapturesBothStreamsWithoutDeadlock) {
  // Each burst is larger than a pipe buffer, alternating between the streams.
  auto r = platform::run_and_capture(
      "sh", {"-c",
             "head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o;"
             "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, std::string(300000, 'o'));
  EXPECT_EQ(r->err, std::string(300000, 'e'));
  EXPECT_EQ(r->exit_status, 3);
}

TEST(Process, ArgumentsGoVerbatimWithoutAShell) {
  auto r = platform::run_and_capture("printf", {"%s|", "a b", "$HOME", "'q'", "\"", "", "*", ";ls"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "a b|$HOME|'q'|\"||*|;ls|");
  // stdin is empty, not ours.
  auto cat = platform::run_and_capture("cat", {});
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->out, "");
}

TEST(Process, ChildDoesNotInheritBlockedSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto r = platform::run_and_capture("sh", {"-c", "kill -TERM $$; exit 0"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_status, 128 + SIGTERM);
}

TEST(Process, MissingProgram) {
  auto r = platform::run_and_capture("harbolite-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  auto d = platform::spawn_detached("harbolite-no-such-program", {"x"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "No such file or directory (os error 2)");
}

// Children of this process that have exited but were not reaped.
int zombie_children() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    long ppid;
    if (rest >> state >> ppid && ppid == ::getpid() && state == 'Z') ++n;
  }
  return n;
}

TEST(Process, DetachedChildIsReaped) {
  TempDir dir;
  make_recording_stub(dir.path(), "stub");
  ASSERT_TRUE(platform::spawn_detached((dir.path() / "stub").string(), {"one", "two words"}));
  auto args = dir.path() / "stub.args";
  for (int i = 0; i < 500 && !fs::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(args), "one\ntwo words\n");
  int zombies = 0;
  for (int i = 0; i < 500 && (zombies = zombie_children()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zombies, 0);
}

}  // namespace
}  // namespace harbolite

/*
 * Tests the Linux host firewall probe and repair, and the process helpers they run on.
 * FirewallHost writes shell scripts named firewall-cmd, ufw and pkexec into a temporary directory
 * and makes that directory the whole PATH while it lives. Each script appends its name and
 * arguments to a shared calls file, and HostFirewall decides which scripts exist and what they
 * answer. LogCapture collects log lines through a test sink, so a case can check the firewall line
 * the code emits. The Process tests call run_and_capture and spawn_detached directly to pin stream
 * capture, argument passing, signal masks, errors and reaping.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gcc12.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "server/firewall.hpp"
#include "support/wait.hpp"

HARBOLITE_GCC12_PARTIAL_DESIGNATED_INIT_OK

namespace harbolite {
namespace {

namespace fs = std::filesystem;

// Holds a uniquely named directory for one test and removes it with all its contents on
// destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the trailing XXXXXX inside the buffer itself, so a writable string is
    // needed, and its result is copied into path_ only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "harbolite-fw-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_script(const fs::path& p, const std::string& body) {
  // The temporary ofstream is flushed and closed at the end of this statement, before the
  // permissions are set. owner_all makes the script executable for its owner.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// An unreadable or missing file gives an empty string. read_calls and zombie_children both rely on
// this.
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
  // Puts dir in front of PATH, or with keep_rest false makes it the only entry, and restores the
  // saved value on destruction.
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
  // Arguments go to a .tmp file that is then renamed, so a reader polling for name.args sees the
  // file only when it is complete. The script then prints $STUB_OUT and exits with exit_code.
  write_script(dir / name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args + ".tmp'\nmv '" + args +
                               ".tmp' '" + args + "'\nprintf '%s' \"$STUB_OUT\"\nexit " + std::to_string(exit_code) +
                               "\n");
}

struct Line {
  log::Level level;
  std::string target, message;
};

class LogCapture {
 public:
  // Copies under the lock because the sink writes into lines_ under the same mutex. Only
  // firewall-target lines are kept, so lines from other targets do not change the counts.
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
  // Last: removed before what it writes to goes.
  log::TestSink sink_{[this](log::Level l, std::string_view t, std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.push_back({l, std::string(t), std::string(m)});
  }};
};

// Stand-ins for the host firewall's programs, alone on PATH (shell builtins
// only, so nothing real is found). Every call appends "program|arg|arg..." to
// a log. firewall-cmd answers --state and --query-port with the texts given,
// exiting as firewalld does; ufw answers "status" with its stdout, stderr and
// exit status; pkexec records, and runs a shell text it was given when asked to.
struct HostFirewall {
  std::optional<std::string> firewalld_state;  // "running", "not running"; none: not installed
  std::string firewalld_query = "no";          // the answer to --query-port
  std::optional<std::string> ufw_out;          // none: not installed
  std::string ufw_err;
  int ufw_exit = 0;
  // With false no pkexec script is written, so launching it fails because the program is not
  // found.
  bool pkexec = true;
  // When true, a call shaped as "pkexec sh -c TEXT" execs /bin/sh with TEXT, so the firewall-cmd
  // calls inside are recorded as well.
  bool pkexec_runs_shell = false;
};

class FirewallHost {
 public:
  // dir_ is declared before path_, so the directory exists before PATH points at it, and PATH is
  // restored before the directory is removed.
  explicit FirewallHost(const HostFirewall& h) : path_(dir_.path(), false) {
    const std::string log = "printf '%s' \"${0##*/}\" >> '" + calls().string() +
                            "'; for a in \"$@\"; do printf '|%s' \"$a\" >> '" + calls().string() +
                            "'; done; printf '\\n' >> '" + calls().string() + "'\n";
    if (h.firewalld_state) {
      // The --state call exits 0 only for the state "running".
      int state_exit = *h.firewalld_state == "running" ? 0 : 252;
      // --query-port prints the given answer and exits 0 only when that answer is exactly "yes".
      // Any other text, such as an error line, gives a non-zero exit.
      write_script(dir_.path() / "firewall-cmd", log + "case \"$1\" in\n--state) printf '%s\\n' '" +
                                                     *h.firewalld_state + "'; exit " + std::to_string(state_exit) +
                                                     ";;\n--query-port=*) printf '%s\\n' '" + h.firewalld_query +
                                                     "'; [ '" + h.firewalld_query + "' = yes ];;\nesac\n");
    }
    if (h.ufw_out) {
      // ufw ignores its arguments: it prints the given stdout, then the given stderr, and exits
      // with ufw_exit.
      write_script(dir_.path() / "ufw", log + "printf '%s' '" + *h.ufw_out + "'; printf '%s' '" + h.ufw_err +
                                            "' >&2; exit " + std::to_string(h.ufw_exit) + "\n");
    }
    if (h.pkexec) {
      write_script(dir_.path() / "pkexec",
                   log + (h.pkexec_runs_shell ? "[ \"$1 $2\" = 'sh -c' ] && exec /bin/sh -c \"$3\"\n" : ""));
    }
  }
  fs::path calls() const { return dir_.path() / "calls"; }
  std::string read_calls() const { return read_file(calls()); }
  // pkexec is started without waiting for it.
  std::string wait_for_pkexec() const {
    // Polls for up to 500 × 10 ms, about five seconds, until the calls file holds a pkexec entry
    // and ends with a newline, which means the last line is complete. On timeout it returns
    // whatever is there, so the failing assertion shows it.
    for (int i = 0; i < 500; ++i) {
      std::string c = read_calls();
      if (c.find("pkexec|") != std::string::npos && c.ends_with("\n")) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_calls();
  }

 private:
  TempDir dir_;
  StubPath path_;
};

// The header of an active ufw status with one unrelated rule; cases append rule rows to it.
const std::string kUfwActive =
    "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
    "22/tcp                     ALLOW       Anywhere\n";
const std::string kNotRoot = "ERROR: You need to be root to run this script";
const std::string kMissing8080 =
    "firewall rule `Harbolite-8080` missing. LAN peers may not reach this port. You can click 'Repair firewall "
    "rule' in Settings to add it (requires the desktop's password prompt).";
const std::string kNoFirewall = "no active host firewall: port 8080 needs no rule";

// Each case gets a fresh host and capture, so neither PATH nor the calls file carries over, and
// exactly one firewall line must be logged. The recorded calls show the order: firewall-cmd
// --state is asked first, and ufw status only when firewalld is not running or absent. With
// neither program present nothing is recorded. A rule matches only when its port and its comment
// are exactly the expected ones; 808, 80800 and a comment with extra words do not count.
TEST(Firewall, ProbeAsksTheActiveHostFirewall) {
  struct Case {
    const char* what;
    HostFirewall host;
    log::Level level;
    std::string message;
    std::string calls;
  };
  const std::string fwd_state = "firewall-cmd|--state\n";
  const Case cases[] = {
      {"firewalld, port open",
       {.firewalld_state = "running", .firewalld_query = "yes"},
       log::Level::info,
       "firewall rule `Harbolite-8080` exists",
       fwd_state + "firewall-cmd|--query-port=8080/tcp\n"},
      {"firewalld, port closed",
       {.firewalld_state = "running", .firewalld_query = "no"},
       log::Level::warn,
       kMissing8080,
       fwd_state + "firewall-cmd|--query-port=8080/tcp\n"},
      {"firewalld answering neither",
       {.firewalld_state = "running", .firewalld_query = "Error: INVALID_ZONE"},
       log::Level::warn,
       "firewall check failed: firewall-cmd --query-port: Error: INVALID_ZONE",
       fwd_state + "firewall-cmd|--query-port=8080/tcp\n"},
      {"ufw active with the rule",
       {.firewalld_state = "not running",
        .ufw_out = kUfwActive + "8080/tcp                   ALLOW       Anywhere                   # Harbolite-8080\n"
                                "8080/tcp (v6)              ALLOW       Anywhere (v6)              # Harbolite-8080\n"},
       log::Level::info,
       "firewall rule `Harbolite-8080` exists",
       fwd_state + "ufw|status\n"},
      {"ufw active, only other ports and names",
       {.ufw_out = kUfwActive + "808/tcp    ALLOW   Anywhere   # Harbolite-808\n"
                                "9090/tcp   ALLOW   Anywhere   # Harbolite-80800\n"
                                "9091/tcp   ALLOW   Anywhere   # not Harbolite-8080 x\n"},
       log::Level::warn,
       kMissing8080,
       "ufw|status\n"},
      {"ufw installed but off", {.ufw_out = "Status: inactive\n"}, log::Level::info, kNoFirewall, "ufw|status\n"},
      {"ufw refusing a user",
       {.ufw_out = "", .ufw_err = kNotRoot + "\n", .ufw_exit = 1},
       log::Level::warn,
       "firewall check failed: ufw status: " + kNotRoot,
       "ufw|status\n"},
      {"firewalld off, no ufw", {.firewalld_state = "not running"}, log::Level::info, kNoFirewall, fwd_state},
      {"neither installed", {}, log::Level::info, kNoFirewall, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FirewallHost host(c.host);
    LogCapture cap;
    check_firewall_rule(8080);
    auto lines = cap.firewall_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(host.read_calls(), c.calls);
  }
}

TEST(Firewall, ProbeRunsAtMostOncePerProcess) {
  FirewallHost host({.firewalld_state = "running", .firewalld_query = "yes"});
  LogCapture cap;
  // firewall_probe_once returns true only on the call that actually probes. An earlier call in
  // this process may already have used it up, so `first` is compared with whether any call was
  // recorded. After the log is removed, no later call records anything, whatever its port.
  bool first = firewall_probe_once(8080);
  EXPECT_EQ(!host.read_calls().empty(), first);
  fs::remove(host.calls());
  EXPECT_FALSE(firewall_probe_once(8080));
  EXPECT_FALSE(firewall_probe_once(9090));
  EXPECT_FALSE(fs::exists(host.calls()));
}

TEST(FirewallRepair, AddsTheRuleThroughPkexec) {
  struct Case {
    const char* what;
    HostFirewall host;
    std::uint16_t port;
    std::string pkexec_call;
  };
  // pkexec is launched without waiting, so wait_for_pkexec polls for its line. ends_with is used
  // because the probe calls come first in the log. For firewalld, the runtime and --permanent
  // additions go through one shell in a single pkexec call. For ufw, the rule comment
  // Harbolite-PORT is the name the probe looks for.
  const Case cases[] = {
      {"firewalld",
       {.firewalld_state = "running"},
       8080,
       "pkexec|sh|-c|firewall-cmd --add-port=8080/tcp; firewall-cmd --permanent --add-port=8080/tcp\n"},
      {"ufw active",
       {.firewalld_state = "not running", .ufw_out = kUfwActive},
       18888,
       "pkexec|ufw|allow|18888/tcp|comment|Harbolite-18888\n"},
      // Whether it is on cannot be told without root; the rule is harmless while it is off.
      {"ufw refusing a user",
       {.ufw_out = "", .ufw_err = kNotRoot, .ufw_exit = 1},
       8080,
       "pkexec|ufw|allow|8080/tcp|comment|Harbolite-8080\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FirewallHost host(c.host);
    auto r = launch_firewall_repair(c.port);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r) << "a rule was asked for";
    std::string calls = host.wait_for_pkexec();
    ASSERT_TRUE(calls.ends_with(c.pkexec_call)) << calls;
  }
}

// What the password prompt runs opens the port now and keeps it past a reload.
TEST(FirewallRepair, FirewalldRuleLastsBeyondTheRunningConfiguration) {
  // The pkexec stub runs the shell text it is given, so the two firewall-cmd calls appear after
  // pkexec's own line; eventually polls for up to ten seconds.
  FirewallHost host({.firewalld_state = "running", .pkexec_runs_shell = true});
  auto r = launch_firewall_repair(8080);
  ASSERT_TRUE(r && *r);
  const std::string want = "firewall-cmd|--add-port=8080/tcp\nfirewall-cmd|--permanent|--add-port=8080/tcp\n";
  ASSERT_TRUE(
      harbolite::testing::eventually([&] { return host.read_calls().ends_with(want); }, std::chrono::seconds(10)))
      << host.read_calls();
}

TEST(FirewallRepair, NoActiveFirewallNeedsNoRule) {
  // Covers both an inactive ufw and no firewall program at all: the result is false, one info line
  // is logged, and pkexec must stay absent from the log for 100 ms.
  for (const auto& h : {HostFirewall{.ufw_out = "Status: inactive\n"}, HostFirewall{}}) {
    FirewallHost host(h);
    LogCapture cap;
    auto r = launch_firewall_repair(8080);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << "no rule needed";
    auto lines = cap.firewall_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::info);
    EXPECT_EQ(lines[0].message, kNoFirewall);
    // A pkexec started by mistake would run on its own, with nothing to wait on.
    const auto no_pkexec = [&] { return host.read_calls().find("pkexec") == std::string::npos; };
    EXPECT_TRUE(harbolite::testing::holds_throughout(no_pkexec, std::chrono::milliseconds(100))) << host.read_calls();
  }
}

TEST(FirewallRepair, PkexecMissing) {
  FirewallHost host({.ufw_out = kUfwActive, .pkexec = false});
  auto r = launch_firewall_repair(8080);
  // Without pkexec on PATH the launch fails at once with the OS error text rather than returning
  // true.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "launch pkexec failed: No such file or directory (os error 2)");
}

// ------------------------------------------------------------ process spawning

TEST(Process, CapturesBothStreamsWithoutDeadlock) {
  // Each burst is larger than a pipe buffer, alternating between the streams.
  auto r = platform::run_and_capture(
      "sh", {"-c",
             "head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o;"
             "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 3"});
  // Stderr receives 200000 and then 100000 bytes, 300000 in total, with stdout's 300000 in
  // between. A reader that drained one stream at a time would block once the other pipe filled.
  // The child's exit code 3 comes back as exit_status.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, std::string(300000, 'o'));
  EXPECT_EQ(r->err, std::string(300000, 'e'));
  EXPECT_EQ(r->exit_status, 3);
}

TEST(Process, ArgumentsGoVerbatimWithoutAShell) {
  // Each argument reaches printf's argv exactly as given: $HOME, quotes, * and ;ls are not
  // expanded, and the empty argument still produces a "|".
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
  // If the child inherited this mask, SIGTERM would stay pending and sh would exit 0. Instead the
  // shell is killed and reported as 128 + SIGTERM.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto r = platform::run_and_capture("sh", {"-c", "kill -TERM $$; exit 0"});
  // The mask is restored before any assertion, so a failure does not leave SIGTERM blocked for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_status, 128 + SIGTERM);
}

TEST(Process, MissingProgram) {
  // Both helpers report a missing program as an error with the same text, not as a child that
  // exits with a status.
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
  // The fields are read after the last ')', because the command name inside the parentheses may
  // itself contain spaces or ')'. The state and the parent pid follow it. /proc entries without a
  // stat file read as empty and are skipped.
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
  // The stub renames its args file into place only when it is complete. The test first waits about
  // five seconds at most for that file, then about as long for this process's zombie count to drop
  // to zero. The count covers all zombie children of this process, not only this stub.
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

/*
 * Tests argument quoting and process launching by running a stub program in place of netsh and
 * powershell. The StubPrograms fixture copies cmdline_stub.exe under both names into a temporary
 * folder, puts that folder first on PATH, and restores PATH in TearDown. The stub reports
 * hex-encoded lines, which parse_report reads: the raw command line plus two argument lists, crt
 * and shell. Each test compares those lists with what it passed.
 */
#include "support.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"

namespace win = harbolite::platform::win;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Turns pairs of hex digits into bytes, so "4869" gives "Hi". A trailing odd digit is ignored.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct StubReport {
  std::string raw;
  std::vector<std::string> crt, shell;
  bool complete = false;
};

// Each line is "kind hexvalue". raw keeps the last such line, while crt and shell collect values
// in order. complete is set only by an "end" line, so a report cut short reads as incomplete.
StubReport parse_report(const std::string& text) {
  StubReport r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "end") {
      r.complete = true;
      break;
    }
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string kind = line.substr(0, space), value = unhex(line.substr(space + 1));
    if (kind == "raw") r.raw = value;
    if (kind == "crt") r.crt.push_back(value);
    if (kind == "shell") r.shell.push_back(value);
  }
  return r;
}

// A missing variable makes the call return 0, which gives an empty string.
std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  return std::wstring(buf, n);
}

// The stub, copied as netsh.exe and powershell.exe into a folder put first on
// PATH for the test's duration.
class StubPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path stub = harbolite::wintest::program_dir() / L"cmdline_stub.exe";
    ASSERT_TRUE(fs::exists(stub)) << win::narrow(stub.native());
    for (const wchar_t* name : {L"netsh.exe", L"powershell.exe"}) {
      fs::copy_file(stub, dir_.path() / name, fs::copy_options::overwrite_existing);
    }
    // PATH is saved before it is changed so TearDown can put it back. TearDown also clears
    // HARBOLITE_STUB_OUT, which one test sets.
    old_path_ = env(L"PATH");
    ::SetEnvironmentVariableW(L"PATH", (dir_.path().native() + L";" + old_path_).c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"PATH", old_path_.c_str());
    ::SetEnvironmentVariableW(L"HARBOLITE_STUB_OUT", nullptr);
  }

  harbolite::wintest::TempDir dir_;
  std::wstring old_path_;
};

// Arguments that the Windows quoting rules must carry through unchanged.
const std::vector<std::string> kHardArguments = {
    "",                          // empty
    " ",                         // a blank alone
    "two words",                 // a space
    "\"",                        // a lone quote
    "say \"hi\"",                // quotes inside
    "\"\"",                      // two quotes
    "trailing\\",                // a trailing backslash, no quoting needed
    "C:\\Program Files\\",       // a trailing backslash inside quotes
    "\\\\server\\share\\ \\\\",  // backslash runs before the closing quote
    "a\\\"b",                    // a backslash before a quote
    "a\\\\\"b c",                // two backslashes before a quote
    "tab\there\nand line",       // tab and line break
    "Zoë 张三 🙂",          // non-ASCII
};

}  // namespace

TEST(CommandLine, QuotingRules) {
  harbolite::wintest::expect_each(
      {
          {L"plain", L"plain"},
          {L"", L"\"\""},
          {L"a b", L"\"a b\""},
          {L"a\"b", L"\"a\\\"b\""},
          {L"trailing\\", L"trailing\\"},
          {L"a b\\", L"\"a b\\\\\""},
          {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
          {L"a\\b c", L"\"a\\b c\""},
      },
      [](const std::wstring& in) { return win::quote_argument(in); });
  EXPECT_EQ(win::build_command_line(L"C:\\Program Files\\x.exe", {L"-a", L"b c"}),
            L"\"C:\\Program Files\\x.exe\" -a \"b c\"");
}

// The stub must exit with status 3 and write "stub-stderr". Both of its argument lists must equal
// args, which shows every hard argument survived quoting.
TEST_F(StubPrograms, NetshReceivesEveryHardArgumentExactly) {
  std::vector<std::string> args = {"advfirewall", "firewall", "show", "rule", "name=Harbolite-8080"};
  args.insert(args.end(), kHardArguments.begin(), kHardArguments.end());
  auto out = harbolite::platform::run_and_capture("netsh", args);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->exit_status, 3);
  EXPECT_EQ(out->err, "stub-stderr");
  auto report = parse_report(out->out);
  ASSERT_TRUE(report.complete) << out->out;
  EXPECT_EQ(report.crt, args) << report.raw;
  EXPECT_EQ(report.shell, args);
}

TEST_F(StubPrograms, BothStreamsAreDrainedTogether) {
  // A megabyte on stderr fills the pipe while stdout is still to come. If the streams were read
  // one after the other, the stub would stall, so a complete report shows both were drained
  // together.
  constexpr std::size_t kFlood = 1 << 20;  // far more than a pipe buffers
  ::SetEnvironmentVariableW(L"HARBOLITE_STUB_FLOOD", std::to_wstring(kFlood).c_str());
  auto out = harbolite::platform::run_and_capture("netsh", {"x"});
  ::SetEnvironmentVariableW(L"HARBOLITE_STUB_FLOOD", nullptr);
  ASSERT_TRUE(out.has_value()) << out.error();
  // stderr holds the flood plus the usual marker, 1,048,576 + 11 bytes in all.
  EXPECT_EQ(out->err.size(), kFlood + std::string("stub-stderr").size());
  EXPECT_TRUE(parse_report(out->out).complete);
}

TEST_F(StubPrograms, TheFirewallRepairCommandLine) {
  fs::path record = dir_.path() / L"powershell.txt";
  ::SetEnvironmentVariableW(L"HARBOLITE_STUB_OUT", record.c_str());
  const std::string script =
      "Start-Process netsh -ArgumentList 'advfirewall firewall add rule name=\"Harbolite-8080\" dir=in action=allow "
      "protocol=TCP localport=8080 profile=any' -Verb RunAs -WindowStyle Hidden";
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command", script};
  EXPECT_EQ(win::firewall_repair_args("Harbolite-8080", 8080), args);
  // value_or(false) makes an error count as a failure, the same as a false result.
  ASSERT_TRUE(harbolite::platform::request_firewall_rule("Harbolite-8080", 8080).value_or(false));

  // Started without waiting: wait here, bounded, for its record.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(record)) << "the stub left no record within 30 s";
  std::ifstream in(record, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto report = parse_report(text);
  ASSERT_TRUE(report.complete) << text;
  EXPECT_EQ(report.crt, args);
  EXPECT_EQ(report.shell, args);
  // The script is one argument in double quotes, its own quotes escaped.
  std::string tail = report.raw.substr(report.raw.find(" -NoProfile"));
  EXPECT_EQ(tail,
            " -NoProfile -NonInteractive -Command \"Start-Process netsh -ArgumentList 'advfirewall firewall add rule "
            "name=\\\"Harbolite-8080\\\" dir=in action=allow protocol=TCP localport=8080 profile=any' -Verb RunAs "
            "-WindowStyle Hidden\"");
}

TEST_F(StubPrograms, ProgramSearchSkipsTheCurrentFolderAndNonExePrograms) {
  harbolite::wintest::TempDir here;
  fs::copy_file(harbolite::wintest::program_dir() / L"cmdline_stub.exe", here.path() / L"only-here.exe");
  harbolite::wintest::write_file(here.path() / L"batch.bat", "@echo off\r\n");
  wchar_t old_cwd[MAX_PATH * 4];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, old_cwd);
  ASSERT_TRUE(::SetCurrentDirectoryW(here.path().c_str()));
  // The working folder is restored right after these two lookups and before any expectation is
  // checked.
  auto in_cwd = win::find_program("only-here");
  auto batch = win::find_program("batch.bat");
  ::SetCurrentDirectoryW(std::wstring(old_cwd, n).c_str());
  EXPECT_FALSE(in_cwd);
  EXPECT_FALSE(batch);

  auto netsh = win::find_program("netsh");
  ASSERT_TRUE(netsh);
  EXPECT_TRUE(fs::equivalent(*netsh, dir_.path() / L"netsh.exe"));
  EXPECT_TRUE(win::find_program("cmd"));  // the system folder comes after PATH
}

// Both the capturing launch and the detached launch must fail for a program that is not found. The
// capture error carries code 2.
TEST(Processes, AMissingProgramIsAnError) {
  auto r = harbolite::platform::run_and_capture("harbolite-no-such-program", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
  EXPECT_FALSE(harbolite::platform::spawn_detached("harbolite-no-such-program", {}).has_value());
}

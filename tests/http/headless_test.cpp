// The headless host as outside checks drive it: JSON lines in, answer lines out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace harbolite::testing;

namespace {

class Headless {
 public:
  explicit Headless(const std::filesystem::path& data_home, std::string path_prefix = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string env_data = "XDG_DATA_HOME=" + data_home.string();
    const char* old_path = std::getenv("PATH");
    std::string env_path = "PATH=" + (path_prefix.empty() ? "" : path_prefix + ":") + (old_path ? old_path : "");
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("XDG_DATA_HOME=", 0) != 0 && v.rfind("PATH=", 0) != 0) env.push_back(*e);
    }
    env.push_back(env_data.data());
    env.push_back(env_path.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(HARBOLITE_HEADLESS), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, HARBOLITE_HEADLESS, &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Headless() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_) ::fclose(from_);
  }
  std::string call(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&buf, &cap, from_);
    std::string out = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    std::free(buf);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Closes stdin and gives the exit status.
  int finish() {
    ::close(to_);
    to_ = -1;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

const std::string kConfig =
    R"({"autoStart":false,"uploadDir":"/tmp/harbolite-headless-test","port":0,"passwordEnabled":false,)"
    R"("password":"","httpsEnabled":false,"bindIpv6":false})";

}  // namespace

TEST(Headless, ServerCommandsOverJsonLines) {
  TempDir data("harbolite-headless");
  Headless h(data.path());
  EXPECT_EQ(h.call(R"({"cmd":"get_server_status"})"),
            R"({"ok":{"running":false,"port":0,"bindIpv6":false,"ownerToken":"","startedAt":0}})");
  EXPECT_EQ(h.call(R"({"cmd":"Get_Server_Status"})"), R"({"error":"command Get_Server_Status not found"})");
  EXPECT_EQ(h.call(R"({"cmd":"refresh_server_auth","args":{"config":)" + kConfig + "}}"), R"({"error":"服务未运行"})");
  auto missing = h.call(R"({"cmd":"start_server","args":{}})");
  EXPECT_NE(missing.find("\"error\""), std::string::npos);
  EXPECT_NE(missing.find("config"), std::string::npos);
  auto bad = h.call(R"({"cmd":"start_server","args":{"config":{"uploadDir":"x"}}})");
  EXPECT_NE(bad.find("missing field `autoStart`"), std::string::npos) << bad;

  auto started = boost::json::parse(h.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}"));
  auto& st = started.at("ok").as_object();
  EXPECT_TRUE(st.at("running").as_bool());
  auto port = static_cast<std::uint16_t>(st.at("port").as_int64());
  EXPECT_EQ(http_request(port, "GET", "/api/ping").body, "pong");
  EXPECT_EQ(h.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}"), R"({"error":"服务已在运行"})");

  std::string pw = kConfig;
  pw.replace(pw.find(R"("passwordEnabled":false)"), 23, R"("passwordEnabled":true)");
  pw.replace(pw.find(R"("password":"")"), 13, R"("password":"pw")");
  EXPECT_EQ(h.call(R"({"cmd":"refresh_server_auth","args":{"config":)" + pw + "}}"),
            R"({"ok":{"rotated":true,"passwordRequired":true}})");
  EXPECT_EQ(http_request(port, "GET", "/api/list").status, 401);

  EXPECT_EQ(h.call(R"({"cmd":"stop_server"})"), R"({"ok":null})");
  EXPECT_EQ(h.call(R"({"cmd":"stop_server"})"), R"({"ok":null})");
  EXPECT_EQ(h.finish(), 0);
}

TEST(Headless, EndOfInputAndSignalStopTheServer) {
  TempDir data("harbolite-headless");
  for (int sig : {0, SIGTERM}) {
    Headless h(data.path());
    auto started = boost::json::parse(h.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}"));
    auto port = static_cast<std::uint16_t>(started.at("ok").at("port").as_int64());
    int code = sig ? (h.signal(sig), h.wait()) : h.finish();
    EXPECT_EQ(code, 0);
    EXPECT_THROW(http_request(port, "GET", "/api/ping"), std::runtime_error);
  }
}

TEST(Headless, FirewallProbeRunsOncePerProcessWithAnArgumentVector) {
  TempDir data("harbolite-headless");
  TempDir stub("harbolite-stub");
  auto calls = stub / "calls";
  std::ofstream(stub / "netsh") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << calls.string()
                                << "'; done\necho -- >> '" << calls.string() << "'\n";
  std::filesystem::permissions(stub / "netsh", std::filesystem::perms::owner_all);
  auto read_calls = [&] {
    std::ifstream in(calls);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Hold a port so that the first start fails at the bind, after the probe.
  Headless holder(data.path());
  auto held = boost::json::parse(holder.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}"));
  auto busy_port = std::to_string(held.at("ok").at("port").as_int64());

  Headless h(data.path(), stub.path().string());
  std::string busy = kConfig;
  busy.replace(busy.find(R"("port":0)"), 8, R"("port":)" + busy_port);
  auto failed = h.call(R"({"cmd":"start_server","args":{"config":)" + busy + "}}");
  EXPECT_NE(failed.find("启动失败: bind 0.0.0.0:" + busy_port + " failed: "), std::string::npos) << failed;
  std::string once = "advfirewall\nfirewall\nshow\nrule\nname=Harbolite-" + busy_port + "\n--\n";
  EXPECT_EQ(read_calls(), once);
  auto ok = h.call(R"({"cmd":"start_server","args":{"config":)" + kConfig + "}}");
  EXPECT_NE(ok.find("\"running\":true"), std::string::npos) << ok;
  EXPECT_EQ(read_calls(), once);
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(holder.finish(), 0);
}

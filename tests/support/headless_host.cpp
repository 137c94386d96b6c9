#include "support/headless_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

extern char** environ;

namespace harbolite::testing {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::string string_at(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::uint64_t uint_at(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  boost::system::error_code ec;
  auto n = v->to_number<std::uint64_t>(ec);
  return ec ? 0 : n;
}

std::string app_config(const fs::path& upload_dir, std::uint64_t disk_min_free_mb) {
  json::object o;
  o["autoStart"] = false;
  o["uploadDir"] = upload_dir.string();
  o["port"] = 0;
  o["passwordEnabled"] = false;
  o["password"] = "";
  o["httpsEnabled"] = false;
  o["bindIpv6"] = false;
  o["diskMinFreeMb"] = disk_min_free_mb;
  return json::serialize(o);
}

// ---- the headless host ----

HeadlessProcess::HeadlessProcess(const fs::path& data_home, const std::string& path_prefix)
    : log_path_(data_home / "headless.log") {
  // A host that died must show up as a missing answer, not end the test
  // process when the next command line is written to its pipe.
  static const bool ignore_sigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignore_sigpipe;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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
  int rc = posix_spawn(&pid_, HARBOLITE_HEADLESS, &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
}

HeadlessProcess::~HeadlessProcess() {
  if (to_ >= 0) ::close(to_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_ >= 0) ::close(from_);
}

std::string HeadlessProcess::call(const std::string& line, std::chrono::milliseconds timeout) {
  std::string l = line + "\n";
  std::string_view rest = l;
  while (!rest.empty()) {
    ssize_t n = ::write(to_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return answer;
    }
    pollfd p{from_, POLLIN, 0};
    int r = ::poll(&p, 1, millis_left(deadline));
    if (r <= 0) return {};
    char buf[4096];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<Started, std::string> HeadlessProcess::start_server(const std::string& config_json) {
  std::string answer = call(R"({"cmd":"start_server","args":{"config":)" + config_json + "}}");
  auto v = parse_json(answer);
  if (!v || !v->is_object() || !v->as_object().contains("ok") || !v->as_object().at("ok").is_object())
    return std::unexpected("start_server answered: " + answer + "\nlog:\n" + log_text());
  const auto& ok = v->as_object().at("ok").as_object();
  Started s;
  s.port = static_cast<std::uint16_t>(uint_at(ok, "port"));
  s.owner_token = string_at(ok, "ownerToken");
  if (s.port == 0) return std::unexpected("start_server gave no port: " + answer);
  return s;
}

std::string HeadlessProcess::refresh(const std::string& config_json) {
  return call(R"({"cmd":"refresh_server_auth","args":{"config":)" + config_json + "}}");
}

void HeadlessProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void HeadlessProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int HeadlessProcess::finish(std::chrono::milliseconds timeout) {
  if (to_ >= 0) {
    ::close(to_);
    to_ = -1;
  }
  return wait(timeout);
}

int HeadlessProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + timeout;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      kill_hard();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string HeadlessProcess::log_text() const { return read_file(log_path_); }

}  // namespace harbolite::testing

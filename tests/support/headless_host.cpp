/*
 * Starts the headless host as a child process and talks to it over two pipes. Each call writes one
 * JSON line to the child's stdin, then gathers bytes from its stdout into pending_ until a newline
 * ends the answer. The child's stderr goes to headless.log in the data folder, which log_text
 * reads back for error messages. Each platform branch supplies its own constructor, destructor,
 * pipe I/O, kill_hard, signal and wait, and call, start_server, refresh and finish are built on
 * top of them. finish closes stdin before it waits, so the host sees end of input before the wait
 * starts.
 */
#include "support/headless_host.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The POSIX constructor walks this to copy the test's own environment into the child's.
extern char** environ;
#endif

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

#include "support/app_data.hpp"
#ifdef _WIN32
#include "platform/windows/handle.hpp"
#include "platform/windows/win_platform.hpp"
#endif

namespace harbolite::testing {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Clamped to 0 so that poll returns at once instead of taking a negative value as wait forever.
// Only the POSIX read_more uses it, hence maybe_unused for Windows builds.
[[maybe_unused]] int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A file that cannot be opened gives an empty string, because the iterator over a stream that
// failed to open starts at its end.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Parse errors come back through ec instead of being thrown, so any malformed or empty answer,
// such as the "" that call returns on timeout, becomes nullopt.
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

// to_number also fails for a negative number, which does not fit in uint64_t, so that also reads
// as 0.
std::uint64_t uint_at(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  boost::system::error_code ec;
  auto n = v->to_number<std::uint64_t>(ec);
  return ec ? 0 : n;
}

// Every field is written out, so the same text also suits refresh, which replaces all eight.
// start_server takes the port from the host's answer, not from the 0 set here.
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

#ifdef _WIN32

namespace {

namespace win = harbolite::platform::win;

// The calling process's environment without the variables named in `drop`
// (any case, as Windows compares names), with `add` appended.
std::wstring environment_block(std::initializer_list<std::wstring_view> drop, std::initializer_list<std::wstring> add) {
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  // The block is a run of NUL-ended strings closed by an empty one, so each step skips one string
  // and its NUL. A null block from a failed call leaves only the added entries.
  for (const wchar_t* e = env; e && *e; e += std::wcslen(e) + 1) {
    std::wstring_view entry(e);
    auto eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    bool dropped = false;
    // A name matches only when its length equals the part before '=', so dropping PATH removes
    // "PATH=..." but keeps "PATHEXT=...".
    for (auto name : drop)
      dropped |= eq == name.size() && ::CompareStringOrdinal(entry.data(), static_cast<int>(eq), name.data(),
                                                             static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    if (!dropped) block.append(entry).push_back(L'\0');
  }
  if (env) ::FreeEnvironmentStringsW(env);
  // The added entries come after the kept ones, and because their names were dropped above, each
  // name appears once.
  for (const auto& a : add) block.append(a).push_back(L'\0');
  // This second NUL closes the block; each entry already ends in its own.
  block.push_back(L'\0');
  return block;
}

// The first call reports the size including the NUL, and the second returns the length without it,
// so resize trims the NUL. A missing variable gives an empty string.
std::wstring env_var(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// GetLastError is read inside the throw expression, so it still holds the code of the call that
// failed.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(what + (": " + win::system_message(::GetLastError())));
}

}  // namespace

HeadlessProcess::HeadlessProcess(const fs::path& data_home, const std::string& path_prefix)
    : log_path_(data_home / "headless.log") {
  begin_data_home(data_home);
  // Both pipes and the log start out inheritable. The parent's ends (in_w, out_r) then lose the
  // flag, so the child never holds its own stdin's write end and does see end of input.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::Handle in_r, in_w, out_r, out_w;
  if (!::CreatePipe(in_r.out(), in_w.out(), &inherit, 0) || !::CreatePipe(out_r.out(), out_w.out(), &inherit, 0))
    fail("CreatePipe");
  ::SetHandleInformation(in_w.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  // OPEN_ALWAYS with FILE_APPEND_DATA keeps any existing log text and adds to it. The share flags
  // let log_text read the file while the child writes.
  win::Handle log(::CreateFileW(log_path_.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.valid()) fail("open the host's log");

  std::wstring path = env_var(L"PATH");
  if (!path_prefix.empty()) path = win::widen(path_prefix) + L";" + path;
  std::wstring env =
      environment_block({L"XDG_DATA_HOME", L"PATH"}, {L"XDG_DATA_HOME=" + data_home.native(), L"PATH=" + path});

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_r.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = log.get();
  // Only these three are inherited: a host started meanwhile by another test
  // thread never holds this one's pipes open.
  HANDLE inherited[] = {in_r.get(), out_w.get(), log.get()};
  // This first call only reports the buffer size needed for one attribute, so its failure is
  // expected and not checked.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<std::byte> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) fail("InitializeProcThreadAttributeList");
  // Deletes the list on every way out of the constructor, including the throws below.
  struct AttrsGone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsGone() { ::DeleteProcThreadAttributeList(a); }
  } attrs_gone{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
    fail("UpdateProcThreadAttribute");
  si.lpAttributeList = attrs;

  const std::wstring exe = win::widen(HARBOLITE_HEADLESS);
  std::wstring command_line = win::build_command_line(exe, {});
  PROCESS_INFORMATION pi{};
  // Inheritance must be on (TRUE) for the handle list to apply. CREATE_NEW_PROCESS_GROUP makes the
  // child's pid its group id, which signal's break event targets. The wide environment block needs
  // CREATE_UNICODE_ENVIRONMENT.
  if (!::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                        env.data(), nullptr, &si.StartupInfo, &pi))
    fail("CreateProcessW");
  ::CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  // The parent's ends leave their wrappers through exchange, so they stay open after this scope.
  // in_r, out_w and log do close here, leaving the child's copies as the only ones.
  to_ = std::exchange(*in_w.out(), nullptr);
  from_ = std::exchange(*out_r.out(), nullptr);
}

// After wait or finish, process_ is null and kill_hard does nothing.
HeadlessProcess::~HeadlessProcess() {
  close_input();
  kill_hard();
  if (from_) ::CloseHandle(from_);
}

void HeadlessProcess::close_input() {
  if (to_) ::CloseHandle(std::exchange(to_, nullptr));
}

bool HeadlessProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    // A null to_ (after close_input) or a write that moves zero bytes counts as failure, so call
    // returns "" instead of looping.
    if (!to_ || !::WriteFile(to_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool HeadlessProcess::read_more(Clock::time_point deadline) {
  // Anonymous pipes cannot be waited on with a timeout: look, then nap.
  for (;;) {
    DWORD avail = 0;
    // The peek fails once the child has closed its end and the pipe is empty, which ends the read
    // with false.
    if (!::PeekNamedPipe(from_, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail > 0) {
      char buf[4096];
      DWORD n = 0;
      // Reading at most what the peek reported keeps ReadFile from blocking past the deadline.
      if (!::ReadFile(from_, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) return false;
      pending_.append(buf, n);
      return true;
    }
    // The deadline is checked only when nothing is waiting, so it can be overshot by at most one 2
    // ms nap.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// TerminateProcess only starts the termination; the wait lets it finish before the handle is
// closed.
void HeadlessProcess::kill_hard() {
  if (!process_) return;
  ::TerminateProcess(process_, 1);
  ::WaitForSingleObject(process_, 30'000);
  ::CloseHandle(std::exchange(process_, nullptr));
  pid_ = -1;
}

// The signal number is ignored: every call sends a break event to the group named by pid_.
void HeadlessProcess::signal(int) {
  if (process_) ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

int HeadlessProcess::wait(std::chrono::milliseconds timeout) {
  if (!process_) return -1;
  // A timeout kills the child and returns -1, the same value as an exit code that could not be
  // read.
  if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    kill_hard();
    return -1;
  }
  DWORD code = 0;
  bool known = ::GetExitCodeProcess(process_, &code);
  ::CloseHandle(std::exchange(process_, nullptr));
  pid_ = -1;
  return known ? static_cast<int>(code) : -1;
}

#else

HeadlessProcess::HeadlessProcess(const fs::path& data_home, const std::string& path_prefix)
    : log_path_(data_home / "headless.log") {
  // A host that died must show up as a missing answer, not end the test
  // process when the next command line is written to its pipe.
  static const bool ignore_sigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignore_sigpipe;
  begin_data_home(data_home);
  int in[2], out[2];
  // O_CLOEXEC keeps all four ends out of any process started later, including other tests' hosts.
  // dup2 in the spawn clears the flag on the new 0 and 1, so the child still gets its stdio.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // stderr is opened inside the child, in append mode, and created with mode 0644 when missing.
  posix_spawn_file_actions_addopen(&fa, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string env_data = "XDG_DATA_HOME=" + data_home.string();
  const char* old_path = std::getenv("PATH");
  // With the prefix "/stubs" and PATH "/usr/bin", the child gets PATH=/stubs:/usr/bin. With no
  // prefix, the inherited PATH passes through unchanged.
  std::string env_path = "PATH=" + (path_prefix.empty() ? "" : path_prefix + ":") + (old_path ? old_path : "");
  std::vector<char*> env;
  // Existing XDG_DATA_HOME and PATH entries are left out, so the two built above are the only
  // ones. The pointers refer to environ and to locals that outlive the spawn.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("XDG_DATA_HOME=", 0) != 0 && v.rfind("PATH=", 0) != 0) env.push_back(*e);
  }
  env.push_back(env_data.data());
  env.push_back(env_path.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(HARBOLITE_HEADLESS), nullptr};
  int rc = posix_spawn(&pid_, HARBOLITE_HEADLESS, &fa, nullptr, argv, env.data());
  // The child's ends are closed in the parent whether or not the spawn worked.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
}

// kill and waitpid reap the child, so it leaves no zombie behind.
HeadlessProcess::~HeadlessProcess() {
  close_input();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_ >= 0) ::close(from_);
}

void HeadlessProcess::close_input() {
  if (to_ >= 0) {
    ::close(to_);
    to_ = -1;
  }
}

bool HeadlessProcess::write_all(std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(to_, rest.data(), rest.size());
    // Because SIGPIPE is ignored, a write to a child that has exited fails with an error, and this
    // returns false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HeadlessProcess::read_more(Clock::time_point deadline) {
  pollfd p{from_, POLLIN, 0};
  // A hang-up also wakes poll; read then returns 0, which is reported as false.
  int r = ::poll(&p, 1, millis_left(deadline));
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(from_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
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

int HeadlessProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + timeout;
  int st = 0;
  for (;;) {
    // WNOHANG checks without blocking, so the deadline can be tested every 20 ms. A waitpid error
    // simply repeats until the deadline kills the child.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      kill_hard();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // A death by signal gives -1, the same value as a timeout.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

#endif

// An answer already sitting in pending_ from earlier reads is returned before anything more is
// read, and bytes after the newline stay for the next call. The deadline starts only after the
// write has succeeded.
std::string HeadlessProcess::call(const std::string& line, std::chrono::milliseconds timeout) {
  if (!write_all(line + "\n")) return {};
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return answer;
    }
    if (!read_more(deadline)) return {};
  }
}

std::expected<Started, std::string> HeadlessProcess::start_server(const std::string& config_json) {
  // The config is spliced in as raw text, so config_json must itself be a JSON object, such as the
  // one app_config builds.
  std::string answer = call(R"({"cmd":"start_server","args":{"config":)" + config_json + "}}");
  auto v = parse_json(answer);
  // Any answer without an object under "ok", including "" on timeout, fails with the answer and
  // the whole log.
  if (!v || !v->is_object() || !v->as_object().contains("ok") || !v->as_object().at("ok").is_object())
    return std::unexpected("start_server answered: " + answer + "\nlog:\n" + log_text());
  const auto& ok = v->as_object().at("ok").as_object();
  Started s;
  s.port = static_cast<std::uint16_t>(uint_at(ok, "port"));
  s.owner_token = string_at(ok, "ownerToken");
  // A missing or non-numeric port reads as 0 and fails here.
  if (s.port == 0) return std::unexpected("start_server gave no port: " + answer);
  return s;
}

std::string HeadlessProcess::refresh(const std::string& config_json) {
  return call(R"({"cmd":"refresh_server_auth","args":{"config":)" + config_json + "}}");
}

int HeadlessProcess::finish(std::chrono::milliseconds timeout) {
  close_input();
  return wait(timeout);
}

std::string HeadlessProcess::log_text() const { return read_file(log_path_); }

}  // namespace harbolite::testing

// Starting programs: posix_spawnp with an argument vector, never a shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/file_io.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace harbolite::platform {

namespace {

struct Pipe {
  FdGuard read, write;
};

std::expected<void, int> make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec, so that children started concurrently by other threads do
  // not inherit our ends and keep the reader from ever seeing end-of-file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// Spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return attr_ok_ && actions_ok_; }

  // The child starts with no blocked signals and the usual dispositions,
  // whatever this process has masked or ignored for itself.
  int reset_signals(short extra_flags) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;

 private:
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<ProcessOutput, std::string> run_and_capture(const std::string& program,
                                                          const std::vector<std::string>& args) {
  Pipe out, err;
  if (auto r = make_pipe(out); !r) return std::unexpected(os_error_text(r.error()));
  if (auto r = make_pipe(err); !r) return std::unexpected(os_error_text(r.error()));

  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(os_error_text(ENOMEM));
  int rc = setup.reset_signals(0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, out.write.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, err.write.get(), STDERR_FILENO);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  auto argv = make_argv(program, args);
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  out.write.reset();
  err.write.reset();

  // Drain both pipes together: a child that fills one while we block on the
  // other would otherwise wait for us forever.
  ProcessOutput result;
  std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 16384> buf;
  int open = 2;
  int read_error = 0;
  while (open > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) read_error = errno;
      fds[i].fd = -1;  // end of file or a read error: poll skips negative descriptors
      --open;
    }
  }
  out.read.reset();
  err.read.reset();

  auto status = wait_for(pid);
  if (!status) return std::unexpected(os_error_text(status.error()));
  if (read_error != 0) return std::unexpected(os_error_text(read_error));
  result.exit_status = *status;
  return result;
}

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(os_error_text(ENOMEM));
  // Its own process group keeps terminal signals meant for us away from it;
  // stdin and stdout go nowhere (the headless host's stdout carries answers).
  int rc = setup.reset_signals(POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&setup.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  auto argv = make_argv(program, args);
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  // Reap it in the background so no zombie stays behind.
  try {
    std::thread([pid] { (void)wait_for(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we exit; it did start.
  }
  return {};
}

std::expected<std::filesystem::path, std::string> self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("/proc/self/exe: " + os_error_text(ec));
  return p;
}

}  // namespace harbolite::platform

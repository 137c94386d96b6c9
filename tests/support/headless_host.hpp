#pragma once
// build/harbolite-headless as a child process, the one driver for every test
// that needs the real host: JSON lines on its stdin, answers on its stdout,
// its log in a file of its data folder. Every wait is bounded; the destructor
// kills it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace harbolite::testing {

// Reading the answers: none when the text is no JSON; "" and 0 for a member
// that is missing or of another type.
std::optional<boost::json::value> parse_json(std::string_view text);
std::string string_at(const boost::json::object& o, std::string_view key);
std::uint64_t uint_at(const boost::json::object& o, std::string_view key);

// The settings object for start_server, with the reserve in MiB.
std::string app_config(const std::filesystem::path& upload_dir, std::uint64_t disk_min_free_mb = 0);

struct Started {
  std::uint16_t port = 0;
  std::string owner_token;
  std::string bearer() const { return "Bearer " + owner_token; }
};

// build/harbolite-headless as a child: JSON lines on its stdin, answers on its
// stdout, its log in a file. Every wait is bounded; the destructor kills it.
class HeadlessProcess {
 public:
  // `data_home` becomes XDG_DATA_HOME; `path_prefix`, when given, goes first
  // on PATH (stub programs such as netsh).
  explicit HeadlessProcess(const std::filesystem::path& data_home, const std::string& path_prefix = {});
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  // One command line in, its answer line out ("" when none came in time).
  std::string call(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::expected<Started, std::string> start_server(const std::string& config_json);
  // Replaces the running server's settings (all eight fields).
  std::string refresh(const std::string& config_json);

  pid_t pid() const { return pid_; }
  // SIGKILL (TerminateProcess) and reap: nothing of the child runs after this returns.
  void kill_hard();
  // End of input: the host stops its server and exits; its exit code, or -1
  // when it had to be killed after the timeout.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string log_text() const;
  // On Windows, which sends no signals to other processes, the nearest thing:
  // a console break event to the child's process group.
  void signal(int sig);
  // Waits for the child to end by itself; its exit code, or -1 when it had to
  // be killed after the timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void close_input();
  bool write_all(std::string_view bytes);
  // Appends what the child has written to pending_; false at its end or the deadline.
  bool read_more(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLEs, kept out of this header's includes
  void* to_ = nullptr;
  void* from_ = nullptr;
#else
  int to_ = -1;
  int from_ = -1;
#endif
  std::string pending_;
  std::filesystem::path log_path_;
};

}  // namespace harbolite::testing

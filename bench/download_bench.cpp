// File downloads from this server against nginx, side by side on loopback:
// one 1 GiB download and 32 parallel downloads of a 64 MiB file, the same
// files, the same client (curl) for both. Prints the median throughput of
// each side, their ratio, the CPU each server spent per GiB sent, and the
// resident memory of our server process around the runs.
//
// Our server is the real headless host (harbolite-headless from the same build
// folder) with the two files put in its catalogue database beforehand; with
// --server inprocess it runs inside this program instead.
//
// Run by hand: bench/download/run.sh (installs nginx and curl when missing).
// Options: --rounds N (5), --big-mib N (1024), --parallel N (32),
//          --part-mib N (64), --nginx-workers N (4), --only ours|nginx,
//          --server headless|inprocess, --headless PATH,
//          --hold SECONDS (keep serving after the runs, for strace/perf),
//          --nginx-http "DIRECTIVE;" (added to nginx's http block, repeatable).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "server/records.hpp"
#include "server/registry.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

// Declared for posix_spawnp, which passes the current environment to every child. The
// XDG_DATA_HOME that Headless sets with setenv therefore reaches the headless host it starts
// afterwards.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using harbolite::testing::TempDir;
using harbolite::testing::TestServer;

// Defaults match the usage text. An empty `only` runs both sides, and an empty `headless` is
// filled in by parse_options.
struct Options {
  int rounds = 5;
  std::uint64_t big_mib = 1024;
  int parallel = 32;
  std::uint64_t part_mib = 64;
  int nginx_workers = 4;
  std::string only;
  std::string server = "headless";
  std::string headless;
  int hold_seconds = 0;
  std::string nginx_http_extra;  // more directives for nginx's http block
};

// Each value-taking flag takes the following argument through `next`, which throws when the flag
// is last on the line. std::stoi and std::stoull throw on text that is not a number, and main's
// catch turns any such throw into exit code 1.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    if (a == "--rounds") o.rounds = std::stoi(next());
    else if (a == "--big-mib") o.big_mib = std::stoull(next());
    else if (a == "--parallel") o.parallel = std::stoi(next());
    else if (a == "--part-mib") o.part_mib = std::stoull(next());
    else if (a == "--nginx-workers") o.nginx_workers = std::stoi(next());
    else if (a == "--only") o.only = next();
    else if (a == "--server") o.server = next();
    else if (a == "--headless") o.headless = next();
    else if (a == "--hold") o.hold_seconds = std::stoi(next());
    else if (a == "--nginx-http") o.nginx_http_extra += next() + "\n";
    else throw std::runtime_error("unknown option " + a);
  }
  if (o.server != "headless" && o.server != "inprocess") throw std::runtime_error("--server headless|inprocess");
  // The default executable sits two folders above this binary. For example,
  // /b/bench/download_bench resolves to /b/harbolite-headless.
  if (o.headless.empty())
    o.headless =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "harbolite-headless").string();
  return o;
}

// Real bytes (not a sparse file) written a MiB at a time, then read once so
// both servers start from a warm page cache.
void make_file(const std::filesystem::path& p, std::uint64_t mib) {
  // One 1 MiB buffer serves both the write pass and the read-back pass.
  std::vector<char> buf(1 << 20);
  // xorshift64 state with a fixed nonzero seed, so every run writes the same non-repeating bytes.
  // The state carries over from one MiB to the next, so the blocks differ from each other.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  std::ofstream f(p, std::ios::binary);
  for (std::uint64_t m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  f.close();
  // Reading the whole file once pulls its pages into the page cache. The loop ends at end of file
  // (0) or on an error (-1).
  int fd = ::open(p.c_str(), O_RDONLY);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// ---- /proc readings -------------------------------------------------------

long status_kib(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Writing 5 to clear_refs resets the process's VmHWM to its current RSS. A later VmHWM reading
// then shows the peak reached since this call.
void reset_peak_rss(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
}

struct ProcStat {
  long ppid = 0;
  // Measured in seconds, after division by the clock-tick rate in proc_stat.
  double cpu = 0;  // user + system seconds, all threads
};

// Parsing starts after the last ')' because the command name inside the parentheses may itself
// hold spaces or parentheses; +2 skips the ") ". After state and ppid come nine fields, then utime
// and stime in clock ticks. For example, 250 + 50 ticks at 100 ticks per second gives 3.0 s.
// Returns nullopt when the file cannot be read.
std::optional<ProcStat> proc_stat(const std::filesystem::path& stat_file) {
  std::ifstream f(stat_file);
  std::string stat;
  if (!std::getline(f, stat)) return std::nullopt;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string state, skip;
  ProcStat out;
  rest >> state >> out.ppid;
  for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
  unsigned long utime = 0, stime = 0;
  rest >> utime >> stime;
  out.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return out;
}

// For InProcess the pid is this benchmark itself, so the figure also includes the work done here
// to spawn curl and wait for it.
double cpu_of(pid_t pid) {
  auto s = proc_stat("/proc/" + std::to_string(pid) + "/stat");
  return s ? s->cpu : 0;
}

// CPU seconds of the processes whose parent is `parent` (nginx's workers).
double cpu_children_of(pid_t parent) {
  // Every /proc entry is tried. Entries that are not processes have no readable stat, so proc_stat
  // returns nullopt and they are skipped. Only direct children count, which leaves out the nginx
  // master's own CPU.
  double total = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto s = proc_stat(e.path() / "stat");
    if (s && s->ppid == parent) total += s->cpu;
  }
  return total;
}

// ---- processes and sockets -------------------------------------------------

std::uint16_t free_port() {
  // Binding port 0 makes the kernel pick a free port; getsockname reads it back. The socket is
  // then closed so that nginx can bind the same number.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking connect succeeds only once something is listening, which makes this a readiness
// probe.
bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The argv pointers point into `args` and stay valid only during this call. posix_spawnp searches
// PATH for nginx and curl. It returns its error code instead of setting errno, hence strerror(rc).
pid_t spawn(const std::vector<std::string>& args, int stdin_fd = -1, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 onto 0 and 1 gives the child copies without close-on-exec. The O_CLOEXEC originals from
  // pipe2 are not inherited by this child or by later ones. Without that, a stray copy of a write
  // end in another child would keep a pipe from ever reaching end of file.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// ---- the two servers ---------------------------------------------------------

class Nginx {
 public:
  // The config runs nginx in the foreground, so pid_ is the master that the destructor waits on.
  // All temp paths and the pid file go under `dir`, so nothing needs system folders. `extra` lands
  // inside the http block ahead of the temp paths. Under root, the user directive keeps workers
  // running as root.
  Nginx(const std::filesystem::path& root, const std::filesystem::path& dir, int workers, const std::string& extra)
      : port_(free_port()) {
    std::filesystem::create_directories(dir);
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\n"
         << (::geteuid() == 0 ? "user root root;\n" : "") << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 30;\n"
         << "  default_type application/octet-stream;\n  " << extra << "  client_body_temp_path "
         << (dir / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string() << ";\n"
         << "    location / { }\n  }\n}\n";
    conf.close();
    pid_ =
        spawn({"nginx", "-e", (dir / "error.log").string(), "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
    // Polls for the listener for up to 100 × 50 ms, that is 5 s.
    for (int i = 0; i < 100 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!port_open(port_)) throw std::runtime_error("nginx did not start; see " + (dir / "error.log").string());
  }
  // SIGQUIT asks nginx for a graceful shutdown. waitpid reaps the master so that no zombie
  // remains.
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::uint16_t port() const { return port_; }
  // Counts only the workers, the master's children, which do the sending.
  double cpu() const { return cpu_children_of(pid_); }

 private:
  // Declared before pid_, so it is set first in the initializer list. The config written in the
  // constructor body needs it.
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// `id` is the path segment after /api/file/ in our server's URLs. The file name of `path` is the
// URL path on nginx.
struct SharedFile {
  std::string id;
  std::filesystem::path path;
};

// The size is read from disk, so it matches the byte count that timed_downloads expects from curl.
harbolite::FileRecord record_of(const SharedFile& f) {
  harbolite::FileRecord r;
  r.id = f.id;
  r.name = f.path.filename().string();
  r.size = std::filesystem::file_size(f.path);
  r.mime = "application/octet-stream";
  r.uploader_ip = "127.0.0.1";
  r.created_at = 1'700'000'000;
  r.path = f.path;
  return r;
}

// Lets main treat the in-process and headless modes alike. pid() names the process whose RSS and
// CPU are read.
class OurServer {
 public:
  virtual ~OurServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual pid_t pid() const = 0;
};

class InProcess final : public OurServer {
 public:
  // Files go straight into the running TestServer's registry; no database file is involved.
  explicit InProcess(const std::vector<SharedFile>& files) {
    for (const auto& f : files) server_.state()->registry()->add_file(record_of(f));
  }
  std::uint16_t port() const override { return server_.port(); }
  // Readings in this mode cover the whole benchmark process, client-side bookkeeping included.
  pid_t pid() const override { return ::getpid(); }

 private:
  mutable TestServer server_;
};

// harbolite-headless over its stdin/stdout protocol. The files go into its
// catalogue database first, which start_server loads.
class Headless final : public OurServer {
 public:
  // XDG_DATA_HOME is set before app_data_dir so that this process and the spawned host resolve the
  // same folder under `data_home`. The Registry lives in an inner scope, so it is destroyed before
  // the host starts and loads the catalogue. memory_only means no database file was created, and
  // the host would then find no files.
  Headless(const std::string& exe, const std::filesystem::path& data_home, const std::filesystem::path& upload_dir,
           const std::vector<SharedFile>& files) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    auto app_dir = harbolite::platform::app_data_dir();
    if (!app_dir) throw std::runtime_error("no application data folder");
    {
      auto reg = harbolite::Registry::open(*app_dir / "harbolite.db");
      if (reg->memory_only()) throw std::runtime_error("cannot create the catalogue database");
      for (const auto& f : files) reg->add_file(record_of(f));
    }
    // `in` carries commands from to_ to the host's stdin. `out` carries its stdout back to from_.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The parent closes the child's ends right after spawning. Closing to_ later can then deliver
    // end of input to the host, and fgets sees end of file if the host exits.
    pid_ = spawn({exe}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    // Port 0 lets the host pick its own port. Password and HTTPS are off, so curl can fetch the
    // files with a plain GET.
    std::string cfg = R"({"autoStart":false,"uploadDir":")" + upload_dir.string() +
                      R"(","port":0,"passwordEnabled":false,"password":"","httpsEnabled":false,)"
                      R"("bindIpv6":false,"diskMinFreeMb":0})";
    std::string line = R"({"cmd":"start_server","args":{"config":)" + cfg + "}}\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot talk to the headless host");
    char buf[4096] = {};
    if (!std::fgets(buf, sizeof buf, from_)) throw std::runtime_error("the headless host gave no answer");
    std::string answer = buf;
    // The answer must be one line starting with {"ok": and holding "port":. For example,
    // {"ok":true,"port":41234} gives atoi at +7 the value 41234.
    auto at = answer.find("\"port\":");
    if (answer.rfind("{\"ok\":", 0) != 0 || at == std::string::npos)
      throw std::runtime_error("start_server failed: " + answer);
    port_ = static_cast<std::uint16_t>(std::atoi(answer.c_str() + at + 7));
  }
  ~Headless() override {
    ::close(to_);  // end of input: the host stops its server and exits
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // from_ is closed only after the host has exited, so the read end stays open for anything it
    // writes while stopping.
    std::fclose(from_);
  }
  std::uint16_t port() const override { return port_; }
  pid_t pid() const override { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::uint16_t port_ = 0;
};

// ---- the client --------------------------------------------------------------

// `count` curl processes at once, each fetching `url` into /dev/null. Gives the
// wall time from the first start to the last exit, after checking every size.
double timed_downloads(const std::string& url, int count, std::uint64_t expect_bytes) {
  // Each pair holds a curl pid and the read end of the pipe carrying its -w output.
  std::vector<std::pair<pid_t, int>> procs;
  // The clock starts before the first spawn and stops after the last waitpid, so process start-up
  // time is part of every result.
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = spawn({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{http_code}", url}, -1, p[1]);
    ::close(p[1]);
    procs.emplace_back(pid, p[0]);
  }
  // All downloads run at once; the waits only collect them in order. The -w output is a few bytes,
  // for example "67108864 200", so it fits in the pipe and curl never blocks on it before exiting.
  for (auto& [pid, fd] : procs) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    char buf[128] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    std::uint64_t got = 0;
    int code = 0;
    // A download counts only with the exact byte count, status 200 and a clean curl exit. Any
    // failure ends the benchmark.
    if (n <= 0 || std::sscanf(buf, "%lu %d", &got, &code) != 2 || got != expect_bytes || code != 200 ||
        !WIFEXITED(st) || WEXITSTATUS(st) != 0)
      throw std::runtime_error("download of " + url + " failed: '" + std::string(buf) + "'");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// For an even count this takes the upper middle value: {1,2,3,4} gives 3. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
  Options o = parse_options(argc, argv);
  // An empty --only runs both sides.
  const bool run_ours = o.only.empty() || o.only == "ours";
  const bool run_nginx = o.only.empty() || o.only == "nginx";
  TempDir dir("harbolite-dlbench");
  const auto files = dir / "files";
  std::filesystem::create_directories(files);
  const auto big = files / "big.bin";
  const auto part = files / "part.bin";
  std::cerr << "writing " << o.big_mib << " MiB and " << o.part_mib << " MiB files in " << files << "\n";
  make_file(big, o.big_mib);
  make_file(part, o.part_mib);
  // Converts MiB to bytes: 1024 << 20 = 1073741824.
  const std::uint64_t big_bytes = o.big_mib << 20;
  const std::uint64_t part_bytes = o.part_mib << 20;
  // The ids give our URLs /api/file/big and /api/file/part; nginx serves the same files as
  // /big.bin and /part.bin.
  const std::vector<SharedFile> shared = {{"big", big}, {"part", part}};

  // Our server starts even under --only nginx, because the RSS readings below always use its pid.
  std::unique_ptr<OurServer> server;
  if (o.server == "headless") {
    std::filesystem::create_directories(dir / "data");
    server = std::make_unique<Headless>(o.headless, dir / "data", files, shared);
  } else {
    server = std::make_unique<InProcess>(shared);
  }
  // Kept in an optional so it is built only when needed. Locals are destroyed in reverse order, so
  // nginx stops first, then our server, then the TempDir holding their files.
  std::optional<Nginx> nginx;
  if (run_nginx) nginx.emplace(files, dir / "nginx", o.nginx_workers, o.nginx_http_extra);

  const std::string ours = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/file/";
  // Left empty when nginx is not run; it is used only under run_nginx.
  const std::string theirs = nginx ? "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" : "";
  // One request each first, so neither side pays for first-touch set-up inside a timed round.
  if (run_ours) timed_downloads(ours + "part", 1, part_bytes);
  if (run_nginx) timed_downloads(theirs + "part.bin", 1, part_bytes);

  // The baseline and the peak reset come after the warm-up downloads, so VmHWM at the end covers
  // the timed rounds only.
  const pid_t our_pid = server->pid();
  const long rss_before = status_kib(our_pid, "VmRSS:");
  reset_peak_rss(our_pid);
  std::vector<double> ours_single, nginx_single, ours_par, nginx_par;  // MiB/s
  // CPU seconds spent serving, per side and phase: load on the machine moves
  // throughput a lot more than it moves the work done per byte.
  double cpu_ours_single = 0, cpu_nginx_single = 0, cpu_ours_par = 0, cpu_nginx_par = 0;
  // Takes the CPU reading before and after `run` and adds the difference to `cpu_acc` across all
  // rounds. Our side reads the server pid (all its threads); nginx reads its workers.
  auto measured = [&](double& cpu_acc, bool ours_side, auto&& run) {
    double c0 = ours_side ? cpu_of(our_pid) : nginx->cpu();
    double v = run();
    cpu_acc += (ours_side ? cpu_of(our_pid) : nginx->cpu()) - c0;
    return v;
  };
  const double big_mib = static_cast<double>(o.big_mib);
  // Total MiB moved by one parallel run, for example 64 × 32 = 2048. Throughput is that amount
  // divided by the wall seconds.
  const double par_mib = static_cast<double>(o.part_mib) * o.parallel;
  for (int r = 0; r < o.rounds; ++r) {
    // Alternate which side goes first so drift in the machine's load splits evenly.
    for (int side = 0; side < 2; ++side) {
      // Round 0 runs ours at side 0; round 1 runs nginx at side 0, so ours goes second.
      bool ours_turn = (side == 0) == (r % 2 == 0);
      if (ours_turn && run_ours)
        ours_single.push_back(
            measured(cpu_ours_single, true, [&] { return big_mib / timed_downloads(ours + "big", 1, big_bytes); }));
      if (!ours_turn && run_nginx)
        nginx_single.push_back(measured(cpu_nginx_single, false,
                                        [&] { return big_mib / timed_downloads(theirs + "big.bin", 1, big_bytes); }));
    }
    // The parallel phase alternates in the same way, separately from the single phase.
    for (int side = 0; side < 2; ++side) {
      bool ours_turn = (side == 0) == (r % 2 == 0);
      if (ours_turn && run_ours)
        ours_par.push_back(measured(cpu_ours_par, true,
                                    [&] { return par_mib / timed_downloads(ours + "part", o.parallel, part_bytes); }));
      if (!ours_turn && run_nginx)
        nginx_par.push_back(measured(cpu_nginx_par, false, [&] {
          return par_mib / timed_downloads(theirs + "part.bin", o.parallel, part_bytes);
        }));
    }
    std::cerr << "round " << r + 1 << " done\n";
  }
  // Peak resident memory since reset_peak_rss.
  const long rss_peak = status_kib(our_pid, "VmHWM:");

  auto row = [&](const std::string& what, const std::vector<double>& a, const std::vector<double>& b) {
    double ma = median(a), mb = median(b);
    // Rounds run side by side, so the ratio within each round is less exposed
    // to the machine's load than the ratio of the two medians.
    std::vector<double> ratios;
    // Pairs round i of each side. With --only, one vector is empty, so the ratios are empty and
    // both printed ratios are 0.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) ratios.push_back(a[i] / b[i]);
    std::printf("%-28s ours %6.0f MiB/s  nginx %6.0f MiB/s  ratio of medians %.3f  median ratio %.3f\n", what.c_str(),
                ma, mb, (ma > 0 && mb > 0) ? ma / mb : 0.0, median(ratios));
    std::printf("%-28s ours [", "  rounds");
    for (double v : a) std::printf(" %.0f", v);
    std::printf(" ]  nginx [");
    for (double v : b) std::printf(" %.0f", v);
    std::printf(" ]\n");
  };
  std::printf("download benchmark (%s server), median of %d rounds, curl on loopback, nginx with %d workers\n",
              o.server.c_str(), o.rounds, o.nginx_workers);
  row("1 x " + std::to_string(o.big_mib) + " MiB", ours_single, nginx_single);
  row(std::to_string(o.parallel) + " x " + std::to_string(o.part_mib) + " MiB parallel", ours_par, nginx_par);
  // Total GiB sent per phase, for example 1024 MiB × 5 rounds / 1024 = 5 GiB.
  const double gib_single = big_mib * o.rounds / 1024.0, gib_par = par_mib * o.rounds / 1024.0;
  // CPU seconds become milliseconds per GiB: 2.5 s over 5 GiB gives 500 ms.
  auto per_gib = [](double cpu, double gib) { return gib > 0 ? cpu * 1000.0 / gib : 0.0; };
  std::printf("server CPU per GiB sent: single ours %.0f ms, nginx %.0f ms; parallel ours %.0f ms, nginx %.0f ms\n",
              per_gib(cpu_ours_single, gib_single), per_gib(cpu_nginx_single, gib_single),
              per_gib(cpu_ours_par, gib_par), per_gib(cpu_nginx_par, gib_par));
  std::printf("our server's RSS: %.1f MiB before the rounds, peak %.1f MiB, growth %.1f MiB\n", rss_before / 1024.0,
              rss_peak / 1024.0, (rss_peak - rss_before) / 1024.0);
  std::fflush(stdout);

  // Both servers stay up during the hold because their destructors run only after main returns.
  if (o.hold_seconds > 0) {
    std::fprintf(stderr, "serving %s{big,part} (pid %d) and %s{big.bin,part.bin} for %d s\n", ours.c_str(), our_pid,
                 theirs.c_str(), o.hold_seconds);
    std::this_thread::sleep_for(std::chrono::seconds(o.hold_seconds));
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "download bench failed: %s\n", e.what());
  return 1;
}

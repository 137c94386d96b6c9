#pragma once
// What the program needs of its operating system. linux/ and windows/ implement it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace harbolite::platform {

// The per-user application data folder ("$XDG_DATA_HOME/com.harbolite.desktop",
// default ~/.local/share/...). None when it cannot be resolved.
std::optional<std::filesystem::path> app_data_dir();

// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs
// ($XDG_CONFIG_HOME, default ~/.config), else ~/Downloads when it exists.
std::expected<std::filesystem::path, std::string> user_download_dir();

// The running program's own path (/proc/self/exe).
std::expected<std::filesystem::path, std::string> self_exe();

// "<message> (os error N)", the form every failure of a system call is reported in.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// The files this process holds open right now, as absolute paths with links
// resolved (sockets, pipes and deleted files left out).
std::vector<std::filesystem::path> files_open_in_this_process();

// What a file system entry is itself, links not followed. On Windows a
// reparse point of the name-surrogate kind (symbolic link, junction) is a link.
enum class NodeKind { regular, directory, link, other };
NodeKind entry_kind(const std::filesystem::directory_entry& entry);

// A local file offered for sharing, links followed: none when the path or its
// target cannot be read; else the kind and size of what it names in the end
// (a link to a file is that file, a link to a folder that folder). For a
// regular file, whether this process may open it for reading (its mode, its
// owner, an ACL or the file system may say no although it can be seen).
struct LocalFileInfo {
  NodeKind kind = NodeKind::other;
  std::uint64_t size = 0;
  bool readable = false;
};
std::optional<LocalFileInfo> local_file_info(const std::filesystem::path& path);

// Makes `path` and every missing parent; an existing folder is no error. The
// error is the system's for the first folder that could not be made (a
// missing drive included), or "not a directory" when a file stands in the way.
std::error_code create_folders(const std::filesystem::path& path);

// Whether a file name here may not hold the control characters U+0001 to
// U+001F (Windows refuses them; Linux takes them).
bool file_names_refuse_control_chars();

// Absolute with links resolved; on Windows without the extended-length prefix
// where the rest stays valid. The error is the system's text.
std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path);

// Bytes free for the calling user on the volume holding `existing_path`.
std::optional<std::uint64_t> free_bytes_for_caller(const std::filesystem::path& existing_path);

// One address of a network adapter.
struct AdapterAddress {
  std::string name;  // the adapter's name as the system reports it (Linux: the interface's)
  std::string ip;    // dotted IPv4, or compressed IPv6 without zone
  bool is_ipv6 = false;
  bool is_loopback = false;  // 127.x.x.x, or exactly ::1
};
// Every IPv4 and IPv6 address of every adapter, loopback and link-local
// included, adapter by adapter in the system's order. The error names the
// failing call and carries the system's message.
std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses();

struct ProcessOutput {
  std::string out;  // stdout
  std::string err;  // stderr
  int exit_status = 0;
};
// Runs `program` (searched on PATH) with an argument vector, never a shell,
// captures both streams and waits for it to exit.
std::expected<ProcessOutput, std::string> run_and_capture(const std::string& program,
                                                          const std::vector<std::string>& args);
// Starts `program` without waiting for it; the child is reaped in the background.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The host firewall and the rule, named `rule`, that lets LAN peers reach TCP
// `port`: on Windows the firewall rule of that name (netsh); on Linux the
// active host firewall (firewalld, else ufw), and no_firewall when none is on.
enum class FirewallRule { exists, missing, no_firewall };
// What asks the user before the rule is added, as the log names it.
#ifdef _WIN32
inline constexpr std::string_view kElevationPrompt = "UAC";
#else
inline constexpr std::string_view kElevationPrompt = "the desktop's password prompt";
#endif
std::expected<FirewallRule, std::string> probe_firewall_rule(const std::string& rule, std::uint16_t port);
// Starts adding the rule behind the system's elevation prompt, without waiting
// for it: false when no active firewall needs one. The error says which
// program could not be started ("launch powershell failed: ...").
std::expected<bool, std::string> request_firewall_rule(const std::string& rule, std::uint16_t port);

// The argument the run-at-logon entry starts the program with.
inline constexpr std::string_view kAutostartFlag = "--flag-from-autostart";

// The run-at-logon entry: an XDG autostart file
// ($XDG_CONFIG_HOME/autostart/Harbolite.desktop) that starts `exe` with
// kAutostartFlag. Disabling a missing entry is an error.
std::expected<void, std::string> autostart_enable(const std::filesystem::path& exe);
std::expected<void, std::string> autostart_disable();
// False when the entry is missing, has no command, or the user switched it off
// (Hidden=true or X-GNOME-Autostart-enabled=false).
std::expected<bool, std::string> autostart_is_enabled();
// Where the entry lives; none when no configuration folder can be resolved.
std::optional<std::filesystem::path> autostart_entry_path();

// Lowers the calling thread's scheduling priority, for threads whose work
// (password hashing) may wait while the connections' threads run. Best
// effort: nothing happens where the system refuses.
void lower_this_thread_priority();

// Hands the allocator's free memory back to the system (glibc keeps what a
// burst freed in its per-thread arenas for ever). Takes milliseconds on a big
// heap: call it off the connections' threads, when things are quiet.
void release_free_memory();

// A large working area (Argon2's, 19 MiB per verification) straight from the
// system's pages, given back after each use: through malloc it would stay in
// the process after a burst, as malloc raises its mapping threshold to the
// size it saw freed. Null when there is no memory for it.
void* map_work_memory(std::size_t bytes);
void unmap_work_memory(void* area, std::size_t bytes);

// The console of a program that answers line by line on stdout: each line
// ends in a bare newline, never CRLF (a text-mode stdout on Windows would turn
// one into the other for the reader).
void answer_lines_end_in_newline();
// The signals that ask such a program to stop: SIGINT and SIGTERM, and
// SIGBREAK (Ctrl+Break) where there is one.
std::vector<int> stop_signals();

// Lets the process hold as many descriptors as the system allows it (the soft
// limit raised to the hard one), so that a crowd of connections does not
// starve the rest. Nothing happens where there is no such limit to raise.
void raise_open_file_limit();

}  // namespace harbolite::platform

#pragma once
// What the Windows side offers beyond the common seam in platform.hpp: the
// pieces the commands need on Windows only, and the rules behind them, kept
// callable on their own so they can be tested.
//
// Every text here is UTF-8; the conversion to UTF-16 happens at each Windows call.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace harbolite::platform::win {

// ---- text ----------------------------------------------------------------

// UTF-8 <-> UTF-16. Invalid input is replaced (U+FFFD), never dropped silently.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// A path as Windows sees it, from its UTF-8 text (libstdc++ would take a
// std::string in the active code page instead).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& p);
// The system's message for an error code, without the trailing line break,
// followed by " (os error N)".
std::string system_message(std::uint32_t code);

// ---- folders -------------------------------------------------------------

// The user's Downloads folder (FOLDERID_Downloads).
std::optional<std::filesystem::path> downloads_dir();

// ---- autostart -----------------------------------------------------------

// The running program's full path as the system reports it.
std::optional<std::filesystem::path> current_executable();

// Where a run-at-logon entry lives, all under HKEY_CURRENT_USER. The default
// is the real one; tests point it at keys of their own.
struct AutostartKeys {
  std::string run_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::string approved_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  std::string value_name = "Harbolite";
};

// The run entry's data: the executable path in double quotes, one space, the flag.
std::string run_entry_data(const std::filesystem::path& exe);
// The approval value that marks an entry as switched on: 0x02 and eleven zero bytes.
std::vector<std::uint8_t> approved_value();
// False when the user switched the entry off: the value has at least 8 bytes
// and one of its last eight is not zero. Shorter values count as approved.
bool approval_allows(const std::vector<std::uint8_t>& value);

std::expected<void, std::string> autostart_enable(const AutostartKeys& keys, const std::filesystem::path& exe);
std::expected<void, std::string> autostart_disable(const AutostartKeys& keys);
std::expected<bool, std::string> autostart_is_enabled(const AutostartKeys& keys);

// ---- network adapters ----------------------------------------------------

// The buffer that GetAdaptersAddresses is first called with.
inline constexpr std::uint32_t kAdapterBufferStart = 15000;
// Every unicast address, as platform::list_adapter_addresses() gives them,
// with the first buffer size and the allocation given (tests: a tiny start
// makes the buffer grow; an allocation that fails stands for no memory).
using AdapterAlloc = void* (*)(std::size_t);
std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses(std::uint32_t start_size,
                                                                               AdapterAlloc alloc);

// ---- files ---------------------------------------------------------------

enum class FileKind { regular, directory, link };
// What a set of file attributes and a reparse tag say: a reparse point of the
// name-surrogate kind (symbolic link, junction) is a link whatever else it is;
// other reparse points are what their directory bit says.
FileKind classify_attributes(std::uint32_t attributes, std::uint32_t reparse_tag);
// The kind of what `path` names, links followed to their target. The error
// is the system's message (missing, no access, malformed).
std::expected<FileKind, std::string> file_kind(const std::filesystem::path& path);

// "\\?\C:\x" -> "C:\x" and "\\?\UNC\srv\share\x" -> "\\srv\share\x" when the
// shorter form names the same file: short enough for the legacy limit, and no
// component that the legacy parser would change (".", "..", a trailing dot or
// space, a device name, a reserved character). Anything else is returned as is.
std::wstring strip_extended_prefix(std::wstring_view path);
// Absolute, links resolved, with the extended-length prefix removed where the
// rest stays valid. The error is the system's message.
std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path);

// ---- the file layer ------------------------------------------------------

// The final paths (as the system gives them, extended-length prefix and all)
// of the files opened through io::open and not yet closed.
std::vector<std::wstring> open_file_paths();

// ---- processes -----------------------------------------------------------

// One argument quoted for a Windows command line, so that CommandLineToArgvW
// and the C runtime both read it back unchanged.
std::wstring quote_argument(std::wstring_view arg);
// argv[0] and the arguments joined with single spaces, each quoted.
std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& args);
// Where `program` is found: each absolute folder of PATH, then the system
// folder, then the Windows folder; "name" is tried as "name.exe". The current
// folder is never searched, and only .exe files are started.
std::optional<std::filesystem::path> find_program(const std::string& program);

// The four arguments for `powershell` that add the firewall rule `rule` for
// TCP `port` through the elevation prompt.
std::vector<std::string> firewall_repair_args(const std::string& rule, std::uint16_t port);

// ---- credentials ---------------------------------------------------------

// The name of the access password in the Credential Manager.
inline constexpr std::string_view kCredentialTarget = "com.harbolite.desktop/access-password";
// None when nothing is stored under `target`.
std::expected<std::optional<std::string>, std::string> credential_read(std::string_view target);
// An empty secret removes the stored one (a missing one is no error).
std::expected<void, std::string> credential_write(std::string_view target, std::string_view secret);
std::expected<void, std::string> credential_delete(std::string_view target);

}  // namespace harbolite::platform::win

// The rest of the common seam on Windows: error texts, the program's own
// path, the Downloads folder, and what a local file is.
#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

namespace {

HANDLE open_attributes(const std::filesystem::path& path, DWORD extra_flags) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr);
}

NodeKind node_kind(win::FileKind k) {
  switch (k) {
    case win::FileKind::regular: return NodeKind::regular;
    case win::FileKind::directory: return NodeKind::directory;
    case win::FileKind::link: return NodeKind::link;
  }
  return NodeKind::other;
}

// Kind and size of what `h` was opened on. A disk file that is not a
// regular file (a device, a pipe) is "other".
std::optional<LocalFileInfo> info_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return std::nullopt;
  LocalFileInfo out;
  out.kind = node_kind(win::classify_attributes(tag.FileAttributes, tag.ReparseTag));
  if (out.kind == NodeKind::regular && ::GetFileType(h) != FILE_TYPE_DISK) out.kind = NodeKind::other;
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    out.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return out;
}

}  // namespace

std::string os_error_text(int err) { return win::system_message(static_cast<std::uint32_t>(err)); }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return os_error_text(ec.value());
  if (ec.category() == std::generic_category()) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

std::expected<std::filesystem::path, std::string> user_download_dir() {
  if (auto dir = win::downloads_dir()) return *dir;
  return std::unexpected(std::string("Downloads folder unknown: the shell reports none"));
}

std::expected<std::filesystem::path, std::string> self_exe() {
  if (auto exe = win::current_executable()) return *exe;
  return std::unexpected("GetModuleFileNameW: " + win::system_message(::GetLastError()));
}

NodeKind entry_kind(const std::filesystem::directory_entry& entry) {
  // libstdc++ does not see reparse points here: ask the file system about the
  // entry itself, the link not followed.
  win::Handle own(open_attributes(entry.path(), FILE_FLAG_OPEN_REPARSE_POINT));
  auto info = own.valid() ? info_of(own.get()) : std::nullopt;
  return info ? info->kind : NodeKind::other;
}

std::optional<LocalFileInfo> local_file_info(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  // Opened through its links, as stat(2) reads a path: what is shared is the target.
  win::Handle followed(open_attributes(path, 0));
  if (!followed.valid()) return std::nullopt;
  return info_of(followed.get());
}

std::error_code create_folders(const std::filesystem::path& path) {
  // libstdc++ walks up a path on a missing drive until it gives up with "File
  // name too long"; made here one folder at a time, the system says what is wrong.
  const auto not_a_directory = std::make_error_code(std::errc::not_a_directory);
  auto attributes = [](const std::filesystem::path& p) { return ::GetFileAttributesW(p.c_str()); };
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = path;
  for (;;) {
    DWORD a = attributes(p);
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return not_a_directory;
      break;
    }
    auto parent = p.parent_path();
    // A root that is not there (an unmapped drive, a share that does not answer).
    if (parent.empty() || parent == p) {
      if (p.has_root_path() && p == p.root_path()) return {ERROR_PATH_NOT_FOUND, std::system_category()};
      missing.push_back(p);
      break;
    }
    missing.push_back(p);
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(it->c_str(), nullptr)) continue;
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return {static_cast<int>(err), std::system_category()};
    // Made meanwhile by someone else: fine if it is a folder.
    DWORD a = attributes(*it);
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return not_a_directory;
  }
  return {};
}

bool file_names_refuse_control_chars() { return true; }

std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path) {
  return win::canonical_path(path);
}

}  // namespace harbolite::platform

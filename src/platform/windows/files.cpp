// What a shared local file is (regular file, folder or link), making folders,
// and canonical paths.
#include <windows.h>

#include <array>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

namespace win {

namespace {

// Opened for its attributes only, links followed, folders included.
HANDLE open_for_metadata(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t ascii_upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

// A device name that the legacy parser maps to a device whatever folder it is
// in, with or without an extension ("NUL.txt").
bool is_device_name(std::wstring_view component) {
  std::wstring stem(component.substr(0, component.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (auto& c : stem) c = ascii_upper(c);
  static constexpr std::array<std::wstring_view, 6> kPlain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (auto n : kPlain) {
    if (stem == n) return true;
  }
  if (stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT"))) {
    wchar_t d = stem[3];
    // Digits and the superscripts ¹ ² ³, which some versions also treat as ports.
    return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
  }
  return false;
}

bool legacy_component_ok(std::wstring_view c) {
  if (c.empty() || c == L"." || c == L"..") return false;
  if (c.back() == L'.' || c.back() == L' ') return false;
  for (wchar_t ch : c) {
    if (ch < 0x20) return false;
    if (std::wstring_view(L"<>:\"/\\|?*").find(ch) != std::wstring_view::npos) return false;
  }
  return !is_device_name(c);
}

// Every component of `rest` (separated by single backslashes) survives the
// legacy parser unchanged. A single trailing backslash is allowed when
// `allow_trailing` (a drive root).
bool legacy_components_ok(std::wstring_view rest, bool allow_trailing) {
  if (rest.empty()) return allow_trailing;
  std::size_t start = 0;
  for (;;) {
    auto sep = rest.find(L'\\', start);
    auto c = rest.substr(start, sep == std::wstring_view::npos ? std::wstring_view::npos : sep - start);
    if (!legacy_component_ok(c)) return false;
    if (sep == std::wstring_view::npos) return true;
    start = sep + 1;
    if (start == rest.size()) return allow_trailing;
  }
}

}  // namespace

FileKind classify_attributes(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag)) return FileKind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
  return FileKind::regular;
}

std::expected<FileKind, std::string> file_kind(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(system_message(ERROR_PATH_NOT_FOUND));
  Handle h(open_for_metadata(path));
  if (!h.valid()) return std::unexpected(system_message(::GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return classify_attributes(tag.FileAttributes, tag.ReparseTag);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(system_message(::GetLastError()));
  return classify_attributes(info.dwFileAttributes, 0);
}

std::wstring strip_extended_prefix(std::wstring_view path) {
  constexpr std::wstring_view kPrefix = L"\\\\?\\";
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::size_t kLegacyMax = MAX_PATH - 1;  // characters, without the terminating NUL
  if (path.starts_with(kUnc)) {
    std::wstring_view rest = path.substr(kUnc.size());
    // \\server\share must both be there for a UNC path.
    auto server_end = rest.find(L'\\');
    if (server_end == std::wstring_view::npos || server_end + 1 >= rest.size()) return std::wstring(path);
    std::wstring candidate = L"\\\\" + std::wstring(rest);
    if (candidate.size() > kLegacyMax || !legacy_components_ok(rest, false)) return std::wstring(path);
    return candidate;
  }
  if (path.starts_with(kPrefix)) {
    std::wstring_view rest = path.substr(kPrefix.size());
    if (rest.size() < 3 || !is_drive_letter(rest[0]) || rest[1] != L':' || rest[2] != L'\\') {
      return std::wstring(path);  // a volume GUID or a device: no shorter form
    }
    if (rest.size() > kLegacyMax || !legacy_components_ok(rest.substr(3), true)) return std::wstring(path);
    return std::wstring(rest);
  }
  return std::wstring(path);
}

std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(system_message(ERROR_PATH_NOT_FOUND));
  Handle h(open_for_metadata(path));
  if (!h.valid()) return std::unexpected(system_message(::GetLastError()));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(system_message(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);  // n is the size needed, the terminating NUL included
  }
  return std::filesystem::path(strip_extended_prefix(buf));
}

}  // namespace win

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
  auto info = info_of(followed.get());
  if (info && info->kind == NodeKind::regular) {
    win::Handle reading(::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    info->readable = reading.valid();
  }
  return info;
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

// The file calls on Windows, over the handle below each C runtime descriptor:
// errno values as on Linux, files that may be renamed or removed while open,
// and a record of what is open for files_open_in_this_process().
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/file_io.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::io {

namespace {

// Maps Windows error codes to the errno values the file layer reports, as on Linux; any code not
// listed here becomes EIO. Sharing and lock violations count as EACCES.
int errno_from(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return EOPNOTSUPP;
    case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    default: return EIO;
  }
}

// Sets errno from a Windows code and returns -1, so int and ssize_t callers alike can end with
// `return fail(...)`.
int fail(DWORD code) {
  errno = errno_from(code);
  return -1;
}

// A descriptor the C runtime does not know yields INVALID_HANDLE_VALUE, which every caller checks
// before using the handle.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// What open() handed out, for open_file_paths().
std::mutex g_open_mu;
// Descriptors handed out by open() and not yet closed, guarded by g_open_mu; open_file_paths()
// walks this set under the same lock.
std::set<int> g_open_fds;

// One call moves at most this much: ReadFile and WriteFile count in DWORDs.
constexpr std::size_t kMaxPiece = 1u << 30;

// Moves at most kMaxPiece bytes per call, so callers must loop on short counts: n = 3 << 30 gives
// want = 1 << 30. A non-null offset makes the call positional through an OVERLAPPED.
ssize_t transfer(int fd, void* buf, std::size_t n, const std::int64_t* offset, bool writing) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  OVERLAPPED ov{};
  if (offset) {
    // The 64-bit offset is split into two DWORDs: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(*offset) & 0xffffffffu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(*offset) >> 32);
  }
  const DWORD want = static_cast<DWORD>(std::min(n, kMaxPiece));
  DWORD done = 0;
  const BOOL ok = writing ? WriteFile(h, buf, want, &done, offset ? &ov : nullptr)
                          : ReadFile(h, buf, want, &done, offset ? &ov : nullptr);
  if (!ok) {
    const DWORD err = GetLastError();
    // Reading at or past the end, or from a pipe whose writer has gone, reports 0 bytes, as read()
    // does at end of file.
    if (!writing && (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE)) return 0;
    return fail(err);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

int open(const std::filesystem::path& path, OpenFor how, int /*mode*/) {
  // What the POSIX side asks of its flags holds here anyway: handles are not
  // inherited, an exclusive create follows no link, and files never block.
  const bool writing = how == OpenFor::write_existing || how == OpenFor::write_new || how == OpenFor::write_replace;
  // Reads and write_existing keep OPEN_EXISTING; write_new fails on an existing file and
  // write_replace truncates or creates.
  const DWORD access = writing ? GENERIC_WRITE : GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if (how == OpenFor::write_new) disposition = CREATE_NEW;
  else if (how == OpenFor::write_replace) disposition = CREATE_ALWAYS;
  // Shared for delete too: a partial file is renamed while held, as on Linux.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  if (GetFileType(h) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    // A folder opens (without FILE_FLAG_BACKUP_SEMANTICS it cannot), but check.
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(h);
      errno = EISDIR;
      return -1;
    }
  }
  // On success the runtime descriptor takes over the handle. On failure the handle is still ours
  // and is closed here, with EMFILE as the assumed cause.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (writing ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  // The descriptor is recorded only once it exists, so the set never holds a number that failed to
  // open.
  std::lock_guard lock(g_open_mu);
  g_open_fds.insert(fd);
  return fd;
}

int close(int fd) {
  std::lock_guard lock(g_open_mu);
  // Erased and closed under one lock: a concurrent open() that reuses the number inserts it only
  // afterwards, so its entry is not lost.
  g_open_fds.erase(fd);
  return _close(fd);
}

ssize_t read(int fd, void* buf, std::size_t n) { return transfer(fd, buf, n, nullptr, false); }
ssize_t write(int fd, const void* buf, std::size_t n) { return transfer(fd, const_cast<void*>(buf), n, nullptr, true); }
ssize_t pread(int fd, void* buf, std::size_t n, std::int64_t offset) {
  // A negative offset becomes EINVAL through ERROR_INVALID_PARAMETER, before any handle lookup.
  if (offset < 0) return fail(ERROR_INVALID_PARAMETER);
  return transfer(fd, buf, n, &offset, false);
}
ssize_t pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  if (offset < 0) return fail(ERROR_INVALID_PARAMETER);
  return transfer(fd, const_cast<void*>(buf), n, &offset, true);
}

// Reserves `length` bytes on disk, then sets the end of file to exactly `length`. A smaller length
// therefore also shrinks the file.
int fallocate(int fd, std::int64_t length) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  if (length < 0) return fail(ERROR_INVALID_PARAMETER);
  FILE_ALLOCATION_INFO alloc{};
  alloc.AllocationSize.QuadPart = length;
  if (!SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc)) return fail(GetLastError());
  return set_length(fd, length);
}

int set_length(int fd, std::int64_t length) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  if (length < 0) return fail(ERROR_INVALID_PARAMETER);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = length;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return fail(GetLastError());
  return 0;
}

int file_info(int fd, FileInfo& out) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  out = {};
  // A pipe or console handle is not an error: the result stays zeroed, so regular is false and
  // size is 0.
  if (GetFileType(h) != FILE_TYPE_DISK) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(GetLastError());
  out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // The size is joined from its two 32-bit halves.
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return 0;
}

// No identity is offered on this platform, for any descriptor.
std::optional<std::uint64_t> file_identity(int) { return std::nullopt; }

bool stat_ok(const std::filesystem::path& path) {
  // Opening for attributes only follows links as stat(2) does.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Any failure to open counts as "does not exist", whatever the cause.
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

int rmdir(const std::filesystem::path& path) { return RemoveDirectoryW(path.c_str()) ? 0 : fail(GetLastError()); }

}  // namespace harbolite::io

namespace harbolite::platform::win {

std::vector<std::wstring> open_file_paths() {
  std::vector<std::wstring> out;
  std::lock_guard lock(io::g_open_mu);
  // Each descriptor's handle is asked for its final path; one whose path cannot be read is left
  // out.
  for (int fd : io::g_open_fds) {
    HANDLE h = io::handle_of(fd);
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      // A return of 0 is a failure for this handle; the loop moves on.
      if (n == 0) break;
      // A count below the buffer size is the length written, without the NUL.
      if (n < buf.size()) {
        buf.resize(n);
        out.push_back(std::move(buf));
        break;
      }
      // Otherwise n is the size needed, the NUL included, and the call is retried with that size.
      buf.resize(n);
    }
  }
  return out;
}

}  // namespace harbolite::platform::win

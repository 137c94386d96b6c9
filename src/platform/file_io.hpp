#pragma once
// The descriptor guard and the few file calls the modules make directly. Descriptors are ints on both systems: POSIX
// ones on Linux, the C runtime's (over a Windows handle) on Windows, where the
// calls below take the handle's own API. Errors are errno values on both.
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbolite {

// The system's description of an errno value ("No such file or directory"):
// what follows "mkdir: ", "open partial: " and the like in a refusal. With its
// number, as a system call's failure is reported, it is platform::os_error_text.
std::string os_error_message(int err);

// Writes all `len` bytes at `offset` (pwrite until done); the error is the
// system's text.
std::expected<void, std::string> pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset);

namespace io {

// A path from UTF-8 text and back. On Linux the bytes stay as they are; on
// Windows they are decoded (path(std::string) would take the code page there).
inline std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string u8text(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
#else
  return p.native();
#endif
}

// What a file is opened for. No descriptor is inherited by a started program.
enum class OpenFor {
  read,
  // As read, but a path swapped for a FIFO cannot block the open; the same as
  // read for regular files.
  read_no_wait,
  // Writing into a file that must already be there: never created.
  write_existing,
  // Creating a file under a name nothing has: fails (EEXIST) when something
  // does, a link included, which is never followed.
  write_new,
  // Creating a file, or emptying the one there.
  write_replace,
};

// Opens `path`; -1 and errno on failure. `mode` is the POSIX permissions of a
// file created. On Windows the file may be renamed or removed while open, as
// on Linux.
int open(const std::filesystem::path& path, OpenFor how, int mode = 0666);
int close(int fd);
ssize_t read(int fd, void* buf, std::size_t n);
ssize_t write(int fd, const void* buf, std::size_t n);
ssize_t pread(int fd, void* buf, std::size_t n, std::int64_t offset);
ssize_t pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset);
// Reserves the space of [0, length) and extends the file to it; on failure -1
// and errno (EOPNOTSUPP where the file system cannot).
int fallocate(int fd, std::int64_t length);
int set_length(int fd, std::int64_t length);

struct FileInfo {
  bool regular = false;
  std::uint64_t size = 0;
};
int file_info(int fd, FileInfo& out);
// A number that tells open files apart (from the device and the inode); none
// where the system gives no such thing.
std::optional<std::uint64_t> file_identity(int fd);
// Whether the metadata of `path` (links followed) can be read.
bool stat_ok(const std::filesystem::path& path);
// Removes an empty folder; -1 and errno otherwise.
int rmdir(const std::filesystem::path& path);

}  // namespace io

// Owns a descriptor and closes it however the scope is left.
class FdGuard {
 public:
  FdGuard() = default;
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(FdGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FdGuard& operator=(FdGuard&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) io::close(fd_);
    fd_ = fd;
  }
  // Closes now; close(2)'s result (a late write error shows here), 0 when none was open.
  int close() { return fd_ >= 0 ? io::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

// A descriptor several holders send from; closed with the last of them.
using SharedFd = std::shared_ptr<const FdGuard>;
inline SharedFd share_fd(int fd) { return std::make_shared<const FdGuard>(fd); }

}  // namespace harbolite

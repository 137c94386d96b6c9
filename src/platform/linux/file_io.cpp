// The file calls on POSIX: the system's own, as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.hpp"

namespace harbolite::io {

namespace {

// Every mode carries O_CLOEXEC. write_new fails with EEXIST when the path already exists, and
// O_NOFOLLOW refuses a symlink as the last component. A value outside the enum falls through to a
// plain read-only open.
int open_flags(OpenFor how) {
  switch (how) {
    case OpenFor::read: return O_RDONLY | O_CLOEXEC;
    case OpenFor::read_no_wait: return O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    case OpenFor::write_existing: return O_WRONLY | O_CLOEXEC;
    case OpenFor::write_new: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    case OpenFor::write_replace: return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace

// The mode bits only take effect for write_new and write_replace, the two modes that carry
// O_CREAT.
int open(const std::filesystem::path& path, OpenFor how, int mode) {
  return ::open(path.c_str(), open_flags(how), mode);
}
int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
ssize_t pread(int fd, void* buf, std::size_t n, std::int64_t offset) { return ::pread(fd, buf, n, offset); }
ssize_t pwrite(int fd, const void* buf, std::size_t n, std::int64_t offset) { return ::pwrite(fd, buf, n, offset); }
// Mode 0 from offset 0 reserves blocks for the first length bytes and grows the size if it is
// shorter. set_length truncates or extends without reserving.
int fallocate(int fd, std::int64_t length) { return ::fallocate(fd, 0, 0, length); }
int set_length(int fd, std::int64_t length) { return ::ftruncate(fd, length); }

// On failure this returns -1 with fstat's errno and leaves out untouched.
int file_info(int fd, FileInfo& out) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return -1;
  out.regular = S_ISREG(sb.st_mode);
  out.size = static_cast<std::uint64_t>(sb.st_size);
  return 0;
}

// The inode fills the low bits and the device is shifted up 40 bits before the XOR, so the same
// file reached through two descriptors gives the same value.
std::optional<std::uint64_t> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) << 40);
}

bool stat_ok(const std::filesystem::path& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

int rmdir(const std::filesystem::path& path) { return ::rmdir(path.c_str()); }

}  // namespace harbolite::io

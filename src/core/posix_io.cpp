/*
 * Maps errno values to the system's texts and writes a whole buffer at a file offset, calling
 * pwrite again after interruptions and short writes.
 */
#include "core/posix_io.hpp"

#include <cerrno>
#include <system_error>

namespace harbolite {

std::string os_error_message(int err) { return std::system_category().message(err); }

std::string os_error_text(int err) { return os_error_message(err) + " (os error " + std::to_string(err) + ")"; }

std::expected<void, std::string> pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_message(errno));
    }
    // A write of zero bytes while bytes remain would repeat forever, so it ends the loop as an
    // error instead.
    if (n == 0) return std::unexpected(std::string("write zero byte into writer"));
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace harbolite

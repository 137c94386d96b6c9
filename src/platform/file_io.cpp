// What the file layer adds on top of each system's calls.
#include "platform/file_io.hpp"

#include <cerrno>

namespace harbolite {

std::expected<void, std::string> pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    ssize_t n = io::pwrite(fd, data, len, static_cast<std::int64_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_message(errno));
    }
    if (n == 0) return std::unexpected(std::string("write zero byte into writer"));
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace harbolite

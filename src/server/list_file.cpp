#include "server/list_file.hpp"

#include <cstddef>

#include "platform/file_io.hpp"
#include "platform/sockets.hpp"

namespace harbolite {

namespace {

// Measured on loopback: up to a few MiB, bodies copied into the socket reach
// the reader sooner than pages handed over by sendfile. Beyond what the socket
// buffers hold (4 MiB), copied sends to a fast reader met stalls of hundreds
// of milliseconds (timer-driven resends), and sendfile did not.
constexpr std::size_t kListFileMin = 4u << 20;

}  // namespace

std::shared_ptr<int> list_file(const std::string& json) {
  if (json.size() < kListFileMin) return nullptr;
  const int fd = io::memory_file(json);
  if (fd < 0) return nullptr;
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    io::close(*p);
    delete p;
  });
}

}  // namespace harbolite

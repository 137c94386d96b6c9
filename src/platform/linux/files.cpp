// What a file system entry is, and canonical paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace harbolite::platform {

NodeKind entry_kind(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  switch (entry.symlink_status(ec).type()) {
    case std::filesystem::file_type::regular: return NodeKind::regular;
    case std::filesystem::file_type::directory: return NodeKind::directory;
    case std::filesystem::file_type::symlink: return NodeKind::link;
    default: return NodeKind::other;
  }
}

std::optional<LocalFileInfo> local_file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  LocalFileInfo out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) out.kind = NodeKind::directory;
  else if (S_ISREG(st.st_mode)) out.kind = NodeKind::regular;
  if (out.kind == NodeKind::regular) {
    // Asked by opening it, as a download would: the mode bits alone do not
    // tell (root, ACLs, FUSE). Non-blocking, in case a pipe took its place
    // meanwhile; a lease held by another process only delays a reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    out.readable = fd >= 0 || errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
  }
  return out;
}

std::error_code create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec;
}

bool file_names_refuse_control_chars() { return false; }

std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return c;
}

}  // namespace harbolite::platform

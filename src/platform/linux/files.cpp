// What a file system entry is, and canonical paths.
#include <sys/stat.h>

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

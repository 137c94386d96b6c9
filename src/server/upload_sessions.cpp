// The registry of open chunked uploads. Every operation takes one map's lock
// for a copy or a single change and releases it before touching the other, so
// there is no lock order to keep.
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "server/uploads.hpp"

namespace harbolite {

std::optional<UploadSession> get_upload_session(const Uploads& u, std::string_view id) {
  std::shared_lock l(u.sessions_mu);
  auto it = u.sessions.find(std::string(id));
  if (it == u.sessions.end()) return std::nullopt;
  return it->second;
}

std::optional<UploadSession> remove_upload_session(Uploads& u, std::string_view id) {
  std::optional<UploadSession> removed;
  {
    std::unique_lock l(u.sessions_mu);
    auto node = u.sessions.extract(std::string(id));
    if (node.empty()) return std::nullopt;
    removed = std::move(node.mapped());
  }
  std::string fp = upload_fingerprint(*removed);
  std::unique_lock l(u.fingerprints_mu);
  u.fingerprints.erase(fp);
  return removed;
}

std::string upload_fingerprint(std::string_view name, std::uint64_t size, std::string_view ip) {
  return fmt::format("{}::{}::{}", name, size, ip);
}

std::string upload_fingerprint(const UploadSession& s) { return upload_fingerprint(s.name, s.size, s.uploader_ip); }

std::vector<UploadSession> all_upload_sessions(const Uploads& u) {
  std::shared_lock l(u.sessions_mu);
  std::vector<UploadSession> out;
  out.reserve(u.sessions.size());
  for (const auto& [id, s] : u.sessions) out.push_back(s);
  return out;
}

}  // namespace harbolite

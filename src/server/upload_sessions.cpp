// The registry of open chunked uploads.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "server/uploads.hpp"

namespace harbolite {

// The session is returned as a copy made under the shared lock.
std::optional<UploadSession> Uploads::find(std::string_view id) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// This follows the fingerprint to its id and then to the session. An id that has no session gives
// nullopt.
std::optional<UploadSession> Uploads::find_by_fingerprint(const std::string& fingerprint) const {
  std::shared_lock l(mu_);
  auto id = fingerprints_.find(fingerprint);
  if (id == fingerprints_.end()) return std::nullopt;
  auto it = sessions_.find(id->second);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void Uploads::open(UploadSession s) {
  // The fingerprint is computed before the lock is taken. Opening again with the same fingerprint
  // points the index at the new id.
  std::string fp = upload_fingerprint(s);
  std::unique_lock l(mu_);
  fingerprints_.insert_or_assign(std::move(fp), s.upload_id);
  std::string id = s.upload_id;
  sessions_.insert_or_assign(std::move(id), std::move(s));
}

std::optional<UploadSession> Uploads::remove(std::string_view id) {
  std::unique_lock l(mu_);
  auto node = sessions_.extract(std::string(id));
  if (node.empty()) return std::nullopt;
  // Removal also erases the fingerprint computed from the removed session.
  fingerprints_.erase(upload_fingerprint(node.mapped()));
  return std::move(node.mapped());
}

std::optional<Uploads::Progress> Uploads::mark_received(std::string_view id, std::uint32_t index) {
  std::unique_lock l(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  auto& received = it->second.received;
  // A repeated index is ignored and the list stays sorted. With chunk_count 3, receiving 2, 0, 0
  // and then 1 gives [0,1,2] and reports the upload complete.
  if (std::find(received.begin(), received.end(), index) == received.end()) {
    received.push_back(index);
    std::sort(received.begin(), received.end());
  }
  return Progress{received, received.size() == it->second.chunk_count};
}

std::vector<std::filesystem::path> Uploads::partial_paths() const {
  std::shared_lock l(mu_);
  std::vector<std::filesystem::path> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s.partial_path);
  return out;
}

bool Uploads::empty() const {
  std::shared_lock l(mu_);
  return sessions_.empty();
}

std::string upload_fingerprint(std::string_view name, std::uint64_t size, std::string_view ip) {
  // The name, size and IP are joined with "::", so "a.txt" of 10 bytes gives "a.txt::10::"
  // followed by the IP.
  return fmt::format("{}::{}::{}", name, size, ip);
}

std::string upload_fingerprint(const UploadSession& s) { return upload_fingerprint(s.name, s.size, s.uploader_ip); }

}  // namespace harbolite

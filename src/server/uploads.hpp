#pragma once
// The open chunked uploads, and what both upload routes share: their size
// limits, safe file names, the disk reserve, and the fingerprint an open
// upload is found by.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/refusal.hpp"

namespace harbolite {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
// One file of a multipart upload.
inline constexpr std::uint64_t kMaxPartBytes = 100 * kMiB;
// One chunk of a chunked upload, as sent.
inline constexpr std::uint64_t kMaxChunkWrite = 16 * kMiB;

struct UploadSession {
  std::string upload_id;
  std::string file_id;
  std::string name;
  std::string mime;
  std::string uploader_ip;
  std::vector<std::uint32_t> received;  // ascending, unique
  std::filesystem::path partial_path;
  std::filesystem::path final_path;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint32_t chunk_count = 0;
};

// The open chunked uploads, by id and by fingerprint (name, size and the
// uploader's address: what lets an upload resume). Sessions come out as
// copies; one lock keeps the two maps in step.
class Uploads {
 public:
  std::optional<UploadSession> find(std::string_view id) const;
  std::optional<UploadSession> find_by_fingerprint(const std::string& fingerprint) const;
  // Registers a new upload under its id and its fingerprint.
  void open(UploadSession s);
  std::optional<UploadSession> remove(std::string_view id);

  struct Progress {
    std::vector<std::uint32_t> received;
    bool complete = false;
  };
  // Counts chunk `index` as received; none when the upload went meanwhile.
  std::optional<Progress> mark_received(std::string_view id, std::uint32_t index);

  std::vector<std::filesystem::path> partial_paths() const;
  bool empty() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, UploadSession> sessions_;
  std::unordered_map<std::string, std::string> fingerprints_;  // fingerprint to upload id
};

// A client-supplied name made safe as one path component; never empty.
std::string sanitize_file_name(std::string_view name);

// The name a shared file gets on disk: the shared name itself, shortened
// (whole characters, extension kept) where it would not fit one Linux name
// component together with `suffix_bytes` more bytes. The record keeps the full name.
std::string disk_file_name(std::string_view name, std::size_t suffix_bytes = 0);

// Refuses (507) when the volume of `target` (or its nearest existing ancestor) would
// keep less than `reserve_mb` MiB free after `size` more bytes. Blocking.
std::expected<void, http::Refusal> check_disk_space(const std::filesystem::path& target, std::uint64_t size,
                                                    std::uint64_t reserve_mb);

std::string upload_fingerprint(const UploadSession& s);
std::string upload_fingerprint(std::string_view name, std::uint64_t size, std::string_view ip);

}  // namespace harbolite

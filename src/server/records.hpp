#pragma once
// Records shared by the registry, the handlers, live sync and the commands,
// with their compact JSON forms (keys in declared order, every field present).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbolite {

struct FileItem {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::string uploader_ip;
  std::int64_t created_at = 0;
};

// A shared file as the registry keeps it: the API record plus its path on disk.
struct FileRecord : FileItem {
  std::filesystem::path path;
};

struct TextItem {
  std::string id;
  std::string content;
  std::string uploader_ip;
  std::int64_t created_at = 0;
};

struct AuditLog {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string kind;
  std::string ip;
  std::string detail;
};

using FilePtr = std::shared_ptr<const FileRecord>;
using TextPtr = std::shared_ptr<const TextItem>;

// JSON writers: each appends one compact JSON value to `out`.
void write_json(std::string& out, const FileItem& f);
void write_json(std::string& out, const TextItem& t);
void write_json(std::string& out, const AuditLog& a);
// `"files":[...]` style field bodies used by ListResponse and UploadResponse.
void write_file_list(std::string& out, std::span<const FilePtr> files);

// Answer records.
struct LoginResp {
  std::string token;
  std::int64_t expires_in = 0;
};
struct ServerInfo {
  std::string name;
  std::string version;
  bool password_required = false;
  bool https_enabled = false;
  std::int64_t started_at = 0;
  std::uint64_t max_upload_size = 0;
};
struct InitUploadResp {
  std::string upload_id;
  std::uint64_t chunk_size = 0;
  std::uint32_t chunk_count = 0;
  std::vector<std::uint32_t> uploaded;
  bool resumed = false;
};
struct ChunkUploadResp {
  std::vector<std::uint32_t> uploaded;
  std::uint32_t received = 0;
  bool complete = false;
};

std::string to_json(const LoginResp& r);
std::string to_json(const ServerInfo& r);
std::string list_response_json(std::span<const FilePtr> files, std::span<const TextPtr> texts);
std::string upload_response_json(std::span<const FilePtr> uploaded);
std::string to_json(const InitUploadResp& r);
std::string to_json(const ChunkUploadResp& r);
std::string complete_upload_json(const FileItem& file);
std::string to_json(const TextItem& t);

}  // namespace harbolite

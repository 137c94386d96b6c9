#include "server/records.hpp"

#include "core/json.hpp"

namespace harbolite {

using json::append_bool;
using json::append_int;
using json::append_key;
using json::append_string;
using json::append_uint;

void write_json(std::string& out, const FileItem& f) {
  out += "{\"id\":";
  append_string(out, f.id);
  out += ",\"name\":";
  append_string(out, f.name);
  out += ",\"size\":";
  append_uint(out, f.size);
  out += ",\"mime\":";
  append_string(out, f.mime);
  out += ",\"uploaderIp\":";
  append_string(out, f.uploader_ip);
  out += ",\"createdAt\":";
  append_int(out, f.created_at);
  out += '}';
}

void write_json(std::string& out, const TextItem& t) {
  out += "{\"id\":";
  append_string(out, t.id);
  out += ",\"content\":";
  append_string(out, t.content);
  out += ",\"uploaderIp\":";
  append_string(out, t.uploader_ip);
  out += ",\"createdAt\":";
  append_int(out, t.created_at);
  out += '}';
}

void write_json(std::string& out, const AuditLog& a) {
  out += "{\"id\":";
  append_int(out, a.id);
  out += ",\"ts\":";
  append_int(out, a.ts);
  out += ",\"kind\":";
  append_string(out, a.kind);
  out += ",\"ip\":";
  append_string(out, a.ip);
  out += ",\"detail\":";
  append_string(out, a.detail);
  out += '}';
}

namespace {

template <class Ptr>
void write_array(std::string& out, std::span<const Ptr> items) {
  out += '[';
  bool first = true;
  for (const auto& p : items) {
    if (!p) continue;
    if (!first) out += ',';
    first = false;
    write_json(out, *p);
  }
  out += ']';
}

void write_indices(std::string& out, std::span<const std::uint32_t> indices) {
  out += '[';
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i) out += ',';
    append_uint(out, indices[i]);
  }
  out += ']';
}

}  // namespace

void write_file_list(std::string& out, std::span<const FilePtr> files) { write_array(out, files); }

void write_uploaded_indices(std::string& out, std::span<const std::uint32_t> indices) {
  append_key(out, "uploaded");
  write_indices(out, indices);
}

std::string to_json(const LoginResp& r) {
  std::string out = "{\"token\":";
  append_string(out, r.token);
  out += ",\"expiresIn\":";
  append_int(out, r.expires_in);
  out += '}';
  return out;
}

std::string to_json(const ServerInfo& r) {
  std::string out = "{\"name\":";
  append_string(out, r.name);
  out += ",\"version\":";
  append_string(out, r.version);
  out += ",\"passwordRequired\":";
  append_bool(out, r.password_required);
  out += ",\"httpsEnabled\":";
  append_bool(out, r.https_enabled);
  out += ",\"startedAt\":";
  append_int(out, r.started_at);
  out += ",\"maxUploadSize\":";
  append_uint(out, r.max_upload_size);
  out += '}';
  return out;
}

std::string list_response_json(std::span<const FilePtr> files, std::span<const TextPtr> texts) {
  std::string out;
  out.reserve(32 + files.size() * 160 + texts.size() * 120);
  out += "{\"files\":";
  write_file_list(out, files);
  out += ",\"texts\":";
  write_array(out, texts);
  out += '}';
  return out;
}

std::string upload_response_json(std::span<const FilePtr> uploaded) {
  std::string out = "{\"uploaded\":";
  write_file_list(out, uploaded);
  out += '}';
  return out;
}

std::string to_json(const InitUploadResp& r) {
  std::string out = "{\"uploadId\":";
  append_string(out, r.upload_id);
  out += ",\"chunkSize\":";
  append_uint(out, r.chunk_size);
  out += ",\"chunkCount\":";
  append_uint(out, r.chunk_count);
  out += ',';
  write_uploaded_indices(out, r.uploaded);
  out += ",\"resumed\":";
  append_bool(out, r.resumed);
  out += '}';
  return out;
}

std::string to_json(const ChunkUploadResp& r) {
  std::string out = "{";
  write_uploaded_indices(out, r.uploaded);
  out += ",\"received\":";
  append_uint(out, r.received);
  out += ",\"complete\":";
  append_bool(out, r.complete);
  out += '}';
  return out;
}

std::string complete_upload_json(const FileItem& file) {
  std::string out = "{\"file\":";
  write_json(out, file);
  out += '}';
  return out;
}

std::string to_json(const TextItem& t) {
  std::string out;
  write_json(out, t);
  return out;
}

}  // namespace harbolite

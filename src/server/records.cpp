/*
 * Serializes records and API responses to JSON by appending into strings with json::Object
 * builders. The write_json overloads for single records are shared by the list, upload, completion
 * and text responses. Nested values are written through lambdas that Object::value calls with the
 * output string. The field names are the camelCase keys the clients read.
 */
#include "server/records.hpp"

#include "core/json.hpp"

namespace harbolite {

using json::append_uint;
using json::Object;

// size goes through the unsigned writer, while createdAt goes through the signed one.
void write_json(std::string& out, const FileItem& f) {
  Object(out)
      .str("id", f.id)
      .str("name", f.name)
      .uint("size", f.size)
      .str("mime", f.mime)
      .str("uploaderIp", f.uploader_ip)
      .integer("createdAt", f.created_at);
}

void write_json(std::string& out, const TextItem& t) {
  Object(out)
      .str("id", t.id)
      .str("content", t.content)
      .str("uploaderIp", t.uploader_ip)
      .integer("createdAt", t.created_at);
}

void write_json(std::string& out, const AuditLog& a) {
  Object(out).integer("id", a.id).integer("ts", a.ts).str("kind", a.kind).str("ip", a.ip).str("detail", a.detail);
}

namespace {

// Null pointers are skipped without leaving stray commas: for [a, null, b] this writes two objects
// joined by one comma.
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

// The chunk indices a client already sent, as a field's value.
auto indices(std::span<const std::uint32_t> indices) {
  // The lambda captures the span, not the numbers, so it must run while the indices' storage is
  // still alive; each to_json below calls it at once. {0,2,5} gives "[0,2,5]".
  return [indices](std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < indices.size(); ++i) {
      if (i) out += ',';
      append_uint(out, indices[i]);
    }
    out += ']';
  };
}

// Like indices, this captures only a view of the caller's files.
auto file_list(std::span<const FilePtr> files) {
  return [files](std::string& out) { write_array(out, files); };
}

}  // namespace

void write_file_list(std::string& out, std::span<const FilePtr> files) { write_array(out, files); }

std::string to_json(const LoginResp& r) {
  std::string out;
  Object(out).str("token", r.token).integer("expiresIn", r.expires_in);
  return out;
}

std::string to_json(const ServerInfo& r) {
  std::string out;
  Object(out)
      .str("name", r.name)
      .str("version", r.version)
      .boolean("passwordRequired", r.password_required)
      .boolean("httpsEnabled", r.https_enabled)
      .integer("startedAt", r.started_at)
      .uint("maxUploadSize", r.max_upload_size);
  return out;
}

std::string list_response_json(std::span<const FilePtr> files, std::span<const TextPtr> texts) {
  std::string out;
  // Only an estimate per item; the string grows past it when records are larger.
  out.reserve(32 + files.size() * 160 + texts.size() * 120);
  // Files come before texts, each in the order the spans hold them.
  Object(out).value("files", file_list(files)).value("texts", [texts](std::string& o) { write_array(o, texts); });
  return out;
}

std::string upload_response_json(std::span<const FilePtr> uploaded) {
  std::string out;
  Object(out).value("uploaded", file_list(uploaded));
  return out;
}

std::string to_json(const InitUploadResp& r) {
  std::string out;
  Object(out)
      .str("uploadId", r.upload_id)
      .uint("chunkSize", r.chunk_size)
      .uint("chunkCount", r.chunk_count)
      .value("uploaded", indices(r.uploaded))
      .boolean("resumed", r.resumed);
  return out;
}

std::string to_json(const ChunkUploadResp& r) {
  std::string out;
  Object(out).value("uploaded", indices(r.uploaded)).uint("received", r.received).boolean("complete", r.complete);
  return out;
}

std::string complete_upload_json(const FileItem& file) {
  std::string out;
  // Captures file by reference, which holds because Object calls the lambda within this statement.
  Object(out).value("file", [&file](std::string& o) { write_json(o, file); });
  return out;
}

// A bare object with no wrapping key, unlike complete_upload_json's "file".
std::string to_json(const TextItem& t) {
  std::string out;
  write_json(out, t);
  return out;
}

}  // namespace harbolite

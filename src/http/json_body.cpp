/*
 * Decodes JSON request bodies into fixed records and turns each failure into a refusal. Each
 * decode_* function passes its field table to read(), which calls json::read_record and gets the
 * values back in table order. The caller then picks the values out by index.
 * check_json_content_type and body_refusal produce the refusals for a wrong media type and for a
 * body that could not be buffered.
 */
#include "http/json_body.hpp"

#include <array>

#include "core/json.hpp"
#include "http/media_type.hpp"

namespace harbolite::http {

namespace {

using json::FieldSpec;
using json::FieldType;
using json::RecordSpec;

constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

constexpr std::array<FieldSpec, 1> kLoginFields{{{"password", FieldType::string}}};
constexpr std::array<FieldSpec, 1> kPostTextFields{{{"content", FieldType::string}}};
constexpr std::array<FieldSpec, 4> kInitUploadFields{{
    {"name", FieldType::string},
    {"size", FieldType::u64},
    {"mime", FieldType::string, false, true},
    {"chunkSize", FieldType::u64, false, true},
}};

constexpr RecordSpec kLoginSpec{"LoginBody", kLoginFields, 1};
constexpr RecordSpec kPostTextSpec{"PostTextBody", kPostTextFields, 1};
constexpr RecordSpec kInitUploadSpec{"InitUploadBody", kInitUploadFields, 2};

// A syntax error means the bytes are not JSON, so the status is 400. Any other read error means
// valid JSON that does not fit the record, so the status is 422. Either way the message is the
// matching prefix followed by the reader's own text.
std::expected<std::vector<json::FieldValue>, Refusal> read(std::string_view body, const RecordSpec& spec) {
  auto r = json::read_record(body, spec);
  if (r) return std::move(*r);
  const bool syntax = r.error().kind == json::ReadError::Kind::syntax;
  std::string msg(syntax ? kSyntaxPrefix : kDataPrefix);
  msg += r.error().message;
  return refuse(syntax ? 400u : 422u, std::move(msg));
}

}  // namespace

// A missing header and an unparsable one both end in 415, as does a JSON type whose parameters
// fail valid_media_params.
std::expected<void, Refusal> check_json_content_type(std::optional<std::string_view> content_type) {
  if (content_type) {
    if (auto mt = parse_media_type(*content_type); mt && valid_media_params(mt->params) && is_json_media_type(*mt))
      return {};
  }
  return refuse(415, "Expected request with `Content-Type: application/json`");
}

Refusal body_refusal(const BodyError& e) {
  return {e.kind == BodyError::Kind::too_large ? 413u : 400u, "Failed to buffer the request body: " + e.text};
}

std::expected<LoginBody, Refusal> decode_login_body(std::string_view body) {
  auto v = read(body, kLoginSpec);
  if (!v) return std::unexpected(std::move(v.error()));
  return LoginBody{std::move((*v)[0].text)};
}

std::expected<PostTextBody, Refusal> decode_post_text_body(std::string_view body) {
  auto v = read(body, kPostTextSpec);
  if (!v) return std::unexpected(std::move(v.error()));
  return PostTextBody{std::move((*v)[0].text)};
}

// The indexes follow kInitUploadFields: 0 name, 1 size, 2 mime, 3 chunkSize. mime and chunk_size
// stay empty unless the body gave them.
std::expected<InitUploadBody, Refusal> decode_init_upload_body(std::string_view body) {
  auto v = read(body, kInitUploadSpec);
  if (!v) return std::unexpected(std::move(v.error()));
  auto& f = *v;
  InitUploadBody out;
  out.name = std::move(f[0].text);
  out.size = f[1].number;
  if (f[2].given) out.mime = std::move(f[2].text);
  if (f[3].given) out.chunk_size = f[3].number;
  return out;
}

}  // namespace harbolite::http

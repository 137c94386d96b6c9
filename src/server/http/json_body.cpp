/*
 * Checks that a request declares a JSON media type, and decodes the login, text and upload-start
 * bodies into their records. Each decoder reads its body through a field spec with
 * json::read_record. A failure becomes a refusal with a status and message: 400 for malformed
 * JSON, 422 for JSON that does not fit the record, 415 for a wrong content type, and 413 for a
 * body over its limit. Decoded fields come back in spec order, so each decoder indexes them by
 * position.
 */
#include "server/http/json_body.hpp"

#include <array>

#include "core/json.hpp"

namespace harbolite::http {

namespace {

using json::FieldSpec;
using json::FieldType;
using json::RecordSpec;

// Token characters of HTTP are letters, digits and the listed symbols; any other character ends a
// token.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Lowering is ASCII-only, so comparisons do not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

struct MediaType {
  std::string_view type;
  std::string_view subtype;
};

// media-type = type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )
std::optional<MediaType> parse_media_type(std::string_view v) {
  // A header value must be visible ASCII (plus blanks) to be read as text at all.
  for (char c : v) {
    // Tab is the only control character allowed; DEL and every byte from 0x80 up refuse the whole
    // value.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u >= 0x7f) return std::nullopt;
  }
  std::size_t i = 0;
  const std::size_t n = v.size();
  while (i < n && is_ows(v[i])) ++i;
  // Advances i past a run of token characters and returns that run, which is empty when none is
  // there.
  auto token = [&] {
    std::size_t b = i;
    while (i < n && is_tchar(v[i])) ++i;
    return v.substr(b, i - b);
  };
  MediaType mt;
  mt.type = token();
  // Type and subtype must both be non-empty and joined by '/', so "application/" and "/json" both
  // give nothing.
  if (mt.type.empty() || i == n || v[i] != '/') return std::nullopt;
  ++i;
  mt.subtype = token();
  if (mt.subtype.empty()) return std::nullopt;
  for (;;) {
    while (i < n && is_ows(v[i])) ++i;
    if (i == n) return mt;
    if (v[i] != ';') return std::nullopt;
    ++i;
    while (i < n && is_ows(v[i])) ++i;
    // An empty parameter, as in "a/b;;c=d" or a trailing ";", is skipped.
    if (i == n || v[i] == ';') continue;
    if (token().empty() || i == n || v[i] != '=') return std::nullopt;
    ++i;
    // A quoted value runs to the next unescaped quote. A backslash takes whatever character
    // follows it, and a value left open refuses the header.
    if (i < n && v[i] == '"') {
      ++i;
      for (;;) {
        if (i == n) return std::nullopt;
        char c = v[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i == n) return std::nullopt;
          ++i;
        }
      }
    } else if (token().empty()) {
      return std::nullopt;
    }
  }
}

// Matches "application/json" and any "+json" subtype, case-insensitively.
// "Application/vnd.api+JSON; charset=utf-8" passes, while "text/json" and "application/jsonx" do
// not.
bool is_json_media_type(const MediaType& mt) {
  if (!iequals(mt.type, "application")) return false;
  if (iequals(mt.subtype, "json")) return true;
  // rfind takes the last '+', so "a+b+json" is judged by its final suffix.
  auto plus = mt.subtype.rfind('+');
  return plus != std::string_view::npos && iequals(mt.subtype.substr(plus + 1), "json");
}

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

std::expected<std::vector<json::FieldValue>, BodyRefusal> read(std::string_view body, const RecordSpec& spec) {
  auto r = json::read_record(body, spec);
  if (r) return std::move(*r);
  // A syntax error gives 400, and every other kind of read error gives 422.
  const bool syntax = r.error().kind == json::ReadError::Kind::syntax;
  std::string msg(syntax ? kSyntaxPrefix : kDataPrefix);
  msg += r.error().message;
  return std::unexpected(BodyRefusal{syntax ? 400u : 422u, std::move(msg)});
}


}  // namespace

// A missing header and an unparsable one are refused the same way as a non-JSON type.
std::optional<BodyRefusal> check_json_content_type(std::optional<std::string_view> content_type) {
  if (content_type) {
    if (auto mt = parse_media_type(*content_type); mt && is_json_media_type(*mt)) return std::nullopt;
  }
  return BodyRefusal{415, "Expected request with `Content-Type: application/json`"};
}

BodyRefusal body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

BodyRefusal body_read_failed(std::string_view reason) {
  return {400, "Failed to buffer the request body: " + std::string(reason)};
}

std::expected<LoginBody, BodyRefusal> decode_login_body(std::string_view body) {
  auto v = read(body, kLoginSpec);
  if (!v) return std::unexpected(std::move(v.error()));
  return LoginBody{std::move((*v)[0].text)};
}

std::expected<PostTextBody, BodyRefusal> decode_post_text_body(std::string_view body) {
  auto v = read(body, kPostTextSpec);
  if (!v) return std::unexpected(std::move(v.error()));
  return PostTextBody{std::move((*v)[0].text)};
}

std::expected<InitUploadBody, BodyRefusal> decode_init_upload_body(std::string_view body) {
  auto v = read(body, kInitUploadSpec);
  if (!v) return std::unexpected(std::move(v.error()));
  auto& f = *v;
  InitUploadBody out;
  out.name = std::move(f[0].text);
  out.size = f[1].number;
  // Optional fields are copied only when the body gave them; otherwise mime and chunk_size keep
  // the values InitUploadBody starts with.
  if (f[2].given) out.mime = std::move(f[2].text);
  if (f[3].given) out.chunk_size = f[3].number;
  return out;
}

}  // namespace harbolite::http

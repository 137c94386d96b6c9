#pragma once
// Strict decoding of JSON request bodies into records, with the refusal
// (status + plain-text message) that a body which does not fit gets.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/refusal.hpp"

namespace harbolite::http {

using BodyRefusal = Refusal;

struct LoginBody {
  std::string password;
};
struct PostTextBody {
  std::string content;
};
struct InitUploadBody {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> chunk_size;
};

// 415 unless the Content-Type is application/json or application/<x>+json.
// Checked before any body byte is read. `content_type` is the header value, if any.
std::optional<BodyRefusal> check_json_content_type(std::optional<std::string_view> content_type);

// The 413 refusal for a body over the route's limit.
BodyRefusal body_too_large();
// The 400 refusal for a body that could not be read (connection error...).
BodyRefusal body_read_failed(std::string_view reason);

// Decode a complete body. Decoding ends with the first complete JSON value.
std::expected<LoginBody, BodyRefusal> decode_login_body(std::string_view body);
std::expected<PostTextBody, BodyRefusal> decode_post_text_body(std::string_view body);
std::expected<InitUploadBody, BodyRefusal> decode_init_upload_body(std::string_view body);

}  // namespace harbolite::http

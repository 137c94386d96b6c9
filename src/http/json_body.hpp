#pragma once
// Strict decoding of JSON request bodies into records, with the refusal
// (status + plain-text message) that a body which does not fit gets.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_error.hpp"
#include "http/refusal.hpp"

namespace harbolite::http {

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
std::expected<void, Refusal> check_json_content_type(std::optional<std::string_view> content_type);

// The refusal of a body that could not be read: 413 over the route's limit,
// else 400 (connection error...).
Refusal body_refusal(const BodyError& e);

// Decode a complete body. Decoding ends with the first complete JSON value.
std::expected<LoginBody, Refusal> decode_login_body(std::string_view body);
std::expected<PostTextBody, Refusal> decode_post_text_body(std::string_view body);
std::expected<InitUploadBody, Refusal> decode_init_upload_body(std::string_view body);

}  // namespace harbolite::http

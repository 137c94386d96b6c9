#pragma once
// Signed access tokens (HS256) for guests, and the constant-time comparison
// every token check uses.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace harbolite {

inline constexpr std::int64_t kTokenLifetime = 604800;

struct Claims {
  std::string sub;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
};

// HS256 token for "guest", valid kTokenLifetime seconds from `now`.
std::expected<std::string, std::string> issue_token(std::string_view secret, std::uint64_t now);
// Accepts only HS256 tokens with a valid signature, sub/exp/iat present once
// with the right types, exp not more than 10 s in the past, and no aud.
std::expected<Claims, std::string> verify_token(std::string_view secret, std::string_view token, std::uint64_t now);

// Constant-time equality of two byte strings (length leaks only).
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace harbolite

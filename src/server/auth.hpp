#pragma once
// Access control: password hashing, signed access tokens, and the token
// rules of the authentication layer and the host guard.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/config.hpp"

namespace harbolite {

inline constexpr std::int64_t kTokenLifetime = 604800;

// Argon2id PHC string (m=19456,t=2,p=1, fresh 16-byte salt); error "hash: ...".
std::expected<std::string, std::string> hash_password(std::string_view password);
// Verifies against any argon2d/argon2i/argon2id PHC string; any failure is a mismatch.
bool verify_password(std::string_view password, std::string_view phc);
// 32 random bytes as 64 lowercase hex characters.
std::string random_hex_secret();
// passwordEnabled and a password that is not blank after Unicode white-space trimming.
bool password_required(const AppConfig& cfg);
// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

struct Claims {
  std::string sub;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
};

// HS256 token for "guest", valid kTokenLifetime seconds from `now`.
std::expected<std::string, std::string> issue_token(std::string_view secret, std::uint64_t now);
// Accepts only HS256 tokens with a valid signature, sub/exp/iat present once
// with the right types, exp not more than 10 s in the past, and no aud.
std::expected<Claims, std::string> verify_token(std::string_view secret, std::string_view token,
                                                std::uint64_t now);

// Constant-time equality of two byte strings (length leaks only).
bool equal_constant_time(std::string_view a, std::string_view b);

// Token the authentication layer takes from a request: the first Authorization
// header (when given), else the `token=` query piece. `target` is the raw request target.
std::string request_token(std::optional<std::string_view> authorization, std::string_view target);
// Percent-decoding of a query token: invalid escapes kept, '+' kept.
std::string percent_decode_token(std::string_view s);
// Host guard: the first Authorization header carries "Bearer " + host token exactly.
bool check_host_token(std::optional<std::string_view> authorization, std::string_view owner_token);

}  // namespace harbolite

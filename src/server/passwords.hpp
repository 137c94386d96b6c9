#pragma once
// Password hashing (Argon2id, PHC strings), the token-signing secret, and
// whether the settings ask for a password at all.
#include <expected>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "server/config.hpp"

namespace harbolite {

// Argon2id PHC string (m=19456,t=2,p=1, fresh 16-byte salt); error "hash: ...".
std::expected<std::string, std::string> hash_password(std::string_view password);
// Verifies against any argon2d/argon2i/argon2id PHC string; any failure is a mismatch.
bool verify_password(std::string_view password, std::string_view phc);
// 32 random bytes as 64 lowercase hex characters.
std::string random_hex_secret();
// passwordEnabled and a password that is not blank after Unicode white-space trimming.
bool password_required(const AppConfig& cfg);

}  // namespace harbolite

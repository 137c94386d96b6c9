#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace harbolite {

// URL- and file-name-safe alphabet; a byte's low six bits pick the character.
inline constexpr std::string_view kIdAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A fresh identifier of `len` characters drawn from the OS random source.
std::string random_id(std::size_t len);
// The character a random byte maps to (exposed for tests).
char id_char(std::uint8_t byte);

}  // namespace harbolite

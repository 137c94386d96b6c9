#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace harbolite {

// URL- and file-name-safe alphabet; a byte's low six bits pick the character.
inline constexpr std::string_view kIdAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The lengths each kind of identifier is drawn with.
inline constexpr std::size_t kHostTokenLen = 32;
inline constexpr std::size_t kBridgeTokenLen = 32;  // a window's bridge secret, as strong as the host token
inline constexpr std::size_t kFileIdLen = 16;       // also the name of a chunked upload's folder
inline constexpr std::size_t kUploadIdLen = 16;
inline constexpr std::size_t kTextIdLen = 12;
inline constexpr std::size_t kUnnamedSuffixLen = 6;  // "unnamed-" and this many for a part without a file name

// A fresh identifier of `len` characters drawn from the OS random source.
std::string random_id(std::size_t len);
// The character a random byte maps to (exposed for tests).
char id_char(std::uint8_t byte);

}  // namespace harbolite

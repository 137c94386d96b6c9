#pragma once
// Base64 as the PHC strings (standard alphabet) and the access tokens (URL
// alphabet) write it: unpadded, and read back only in its canonical spelling.
#include <optional>
#include <string>
#include <string_view>

namespace harbolite::base64 {

inline constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view alphabet, std::string_view bytes);
// '=' fill, stray characters, an impossible length or non-zero leftover bits
// all fail, so each byte string has exactly one accepted spelling.
std::optional<std::string> decode(std::string_view alphabet, std::string_view text);

}  // namespace harbolite::base64

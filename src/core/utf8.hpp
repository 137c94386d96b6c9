#pragma once
#include <string>
#include <string_view>

namespace harbolite::utf8 {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view s);
// The scalar value at s[i] and its length in bytes; 0 when the bytes there are
// not well-formed UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);
// Unicode White_Space.
bool is_white_space(char32_t c);

}  // namespace harbolite::utf8

namespace harbolite {
// UTF-8 text without Unicode White_Space at both ends.
std::string_view trim_unicode_space(std::string_view s);
}  // namespace harbolite

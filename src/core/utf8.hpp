#pragma once
#include <string>
#include <string_view>

namespace harbolite::utf8 {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace harbolite::utf8

#pragma once
// Counting in Unicode scalar values, as the page's texts are measured. The
// input is valid UTF-8 (it came through JSON or the clipboard as text).
#include <cstddef>
#include <string_view>

namespace harbolite::commands {

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += !is_continuation(c);
  return n;
}

// The first `n` scalar values.
inline std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (!is_continuation(text[i]) && n-- == 0) break;
  }
  return text.substr(0, i);
}

// The last `n` scalar values.
inline std::string_view last_chars(std::string_view text, std::size_t n) {
  std::size_t total = char_count(text);
  if (n >= total) return text;
  std::size_t skip = total - n;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (!is_continuation(text[i]) && skip-- == 0) break;
  }
  return text.substr(i);
}

}  // namespace harbolite::commands

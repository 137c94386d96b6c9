/*
 * Validates, repairs and decodes UTF-8 through one classifier, sequence, which gives either a
 * well-formed character's length or how many bytes make up the ill-formed piece to skip. valid,
 * lossy, decode and trim_unicode_space all step through text by its answers.
 */
#include "core/utf8.hpp"

namespace harbolite::utf8 {
namespace {

// Length of the well-formed sequence at p, or the negated length of the
// maximal ill-formed subpart there (at least 1 byte).
int sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  if (c < 0x80) return 1;
  int len;
  // lo and hi bound only the second byte: E0 needs A0 or more (no overlong three-byte forms), ED
  // at most 9F (no surrogates), F0 at least 90, and F4 at most 8F (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int i = 1;
  for (; i < len && p + i < end; ++i) {
    unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  // A broken or truncated sequence returns how many bytes matched, negated: E2 82 followed by 'A'
  // gives -2, so lossy writes one U+FFFD and resumes at 'A'.
  return i == len ? len : -i;
}

}  // namespace

bool valid(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    int n = sequence(p, end);
    if (n < 0) return false;
    p += n;
  }
  return true;
}

// Each maximal ill-formed subpart becomes one U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  auto* p = begin;
  auto* end = p + s.size();
  while (p < end) {
    int n = sequence(p, end);
    if (n > 0) {
      out.append(s.substr(static_cast<std::size_t>(p - begin), static_cast<std::size_t>(n)));
      p += n;
    } else {
      out += "\xEF\xBF\xBD";
      p += -n;
    }
  }
  return out;
}

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  if (p >= end) return 0;
  const int n = sequence(p, end);
  if (n < 0) return 0;
  // Indexed by sequence length, the mask keeps 7, 5, 4 or 3 payload bits of the lead byte; C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  cp = p[0] & kLeadMask[n];
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return static_cast<std::size_t>(n);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace harbolite::utf8

namespace harbolite {

std::string_view trim_unicode_space(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    std::size_t n = utf8::decode(s, 0, cp);
    if (n == 0 || !utf8::is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Back to the lead byte of the last character (at most three steps).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = utf8::decode(s, start, cp);
    // A tail that does not decode as one whole character ending exactly at the string's end stops
    // the trim, so a broken trailing sequence is kept rather than cut.
    if (n == 0 || start + n != s.size() || !utf8::is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace harbolite

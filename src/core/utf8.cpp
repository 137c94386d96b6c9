#include "core/utf8.hpp"

namespace harbolite::utf8 {
namespace {

// Length of the well-formed sequence at p, or the negated length of the
// maximal ill-formed subpart there (at least 1 byte).
int sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  if (c < 0x80) return 1;
  int len;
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

}  // namespace harbolite::utf8

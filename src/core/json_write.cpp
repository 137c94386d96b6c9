/*
 * Builds JSON text by appending to a caller's string: append_string escapes only quote, backslash
 * and bytes below 0x20 and copies the rest in runs, the integer writers go through std::to_chars,
 * and shortest_float and debug_quoted render values in the layout the reader's messages quote.
 * None of them clears `out`, so successive calls build one document.
 */
#include "core/hex.hpp"
#include "core/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace harbolite::json {

namespace {

// 0 = written as is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> make_escape_table() {
  // Zero-initialised, so every byte from 0x20 up except the two set below is copied unescaped; the
  // short escapes then overwrite the 'u' of their control characters.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();
constexpr std::string_view kHex = kHexLower;

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // `run` marks the first byte not yet copied; unescaped stretches are appended in one call when
  // an escaped byte or the end is reached.
  const char* run = p;
  for (; p != end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      auto c = static_cast<unsigned char>(*p);
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(buf, 6);
    } else {
      out += '\\';
      out += e;
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

void append_uint(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64 and the sign plus 19 digits of the smallest
  // int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string shortest_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0.0";

  // Shortest round-trip digits, then laid out the way the ryu formatter does:
  // plain decimals for 1e-5 <= |v| < 1e16, otherwise d.ddde±x.
  char buf[64];
  // Without a precision, scientific to_chars yields the shortest digits that read back, e.g.
  // "8.08e+03" for 8080.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars refuses a leading '+', so it is dropped; a '-' stays and is parsed.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);

  const int length = static_cast<int>(digits.size());
  // 8080: digits "808", exp10 3, kk 4, k 1, so the first branch writes "808", "0", ".0"; 1.5 gives
  // kk 1, k -1 and "1.5"; 0.001 gives kk -2 and "0.001"; 1e300 gives kk 301 and "1e300".
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  auto hex_escape = [&](std::uint32_t cp) {
    out += "\\u{";
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    out.append(buf, r.ptr);
    out += '}';
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      hex_escape(c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // U+0080..U+009F: C1 controls are not printable either.
      hex_escape(static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace harbolite::json

#include "core/hex.hpp"
#include "http/content_disposition.hpp"

namespace harbolite::http {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// What the plain parameter cannot carry as itself: control bytes, which no
// header value may hold, and the backslash, which a quoted-string reads as an
// escape. Clients that read the extended parameter get the exact name.
bool needs_stand_in(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }
constexpr char kStandIn = '_';

}  // namespace

std::string percent_encode_filename(std::string_view name) {
  constexpr std::string_view kHex = kHexUpper;
  std::string out;
  out.reserve(name.size() * 3);
  for (unsigned char c : name) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string content_disposition(std::string_view name) {
  std::string out = "attachment; filename=\"";
  for (char c : name) {
    if (c == '"') continue;
    out.push_back(needs_stand_in(static_cast<unsigned char>(c)) ? kStandIn : c);
  }
  out += "\"; filename*=UTF-8''";
  out += percent_encode_filename(name);
  return out;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace harbolite::http

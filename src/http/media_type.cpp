/*
 * Reads a Content-Type value into views of its type, subtype and raw parameter text, copying
 * nothing. parse_media_type checks only the head, valid_media_params judges the parameter list's
 * grammar on its own, and is_json_media_type decides by type and subtype alone.
 */
#include "http/media_type.hpp"

#include "core/text.hpp"

namespace harbolite::http {

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view take_token(std::string_view v, std::size_t& i) {
  const std::size_t b = i;
  while (i < v.size() && text::is_token_char(static_cast<unsigned char>(v[i]))) ++i;
  return v.substr(b, i - b);
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view v) {
  // A header value must be visible ASCII (plus blanks) to be read as text at all.
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Control characters other than tab, and every byte from 0x7f up, reject the whole value
    // before any trimming.
    if ((u < 0x20 && c != '\t') || u >= 0x7f) return std::nullopt;
  }
  v = text::trim_ows(v);
  std::size_t i = 0;
  MediaType mt;
  mt.type = take_token(v, i);
  // "text" alone stops with i == v.size() and gives none, as does "/plain".
  if (mt.type.empty() || i == v.size() || v[i] != '/') return std::nullopt;
  ++i;
  mt.subtype = take_token(v, i);
  if (mt.subtype.empty()) return std::nullopt;
  std::string_view rest = text::trim_ows(v.substr(i));
  // "text/plain charset" fails here, while "text/plain ; a=b" keeps "; a=b" as params.
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  mt.params = rest;
  return mt;
}

bool valid_media_params(std::string_view v) {
  std::size_t i = 0;
  const std::size_t n = v.size();
  for (;;) {
    while (i < n && is_ows(v[i])) ++i;
    if (i == n) return true;
    if (v[i] != ';') return false;
    ++i;
    while (i < n && is_ows(v[i])) ++i;
    // Empty entries such as ";;" or a trailing ";" are allowed, so the loop goes round again.
    if (i == n || v[i] == ';') continue;
    if (take_token(v, i).empty() || i == n || v[i] != '=') return false;
    ++i;
    // A quoted value may hold backslash pairs; a closing quote that never comes, or a backslash as
    // the last byte, fails.
    if (i < n && v[i] == '"') {
      ++i;
      for (;;) {
        if (i == n) return false;
        char c = v[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i == n) return false;
          ++i;
        }
      }
    } else if (take_token(v, i).empty()) {
      return false;
    }
  }
}

bool is_json_media_type(const MediaType& mt) {
  if (!text::iequals(mt.type, "application")) return false;
  if (text::iequals(mt.subtype, "json")) return true;
  // rfind takes the last suffix: "vnd.api+json" matches, "json+xml" does not.
  auto plus = mt.subtype.rfind('+');
  return plus != std::string_view::npos && text::iequals(mt.subtype.substr(plus + 1), "json");
}

}  // namespace harbolite::http

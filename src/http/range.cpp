/*
 * Reduces a `range` header value to one inclusive byte range of a file of `len` bytes. It refuses
 * any control byte other than tab and takes only the first comma-separated spec after "bytes=". It
 * handles the suffix form "-N" and the "B-" and "B-E" forms, and clamps the end to the last byte.
 */
#include "http/range.hpp"

#include "core/text.hpp"

namespace harbolite::http {
namespace {

using text::parse_decimal;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t len) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  std::string_view spec = value.substr(kPrefix.size());
  // Only the first range counts; a client asking for several gets that one.
  spec = trim_blanks(spec.substr(0, spec.find(',')));

  // For len 0, last is 0, so the final check end >= len refuses every range, the suffix form
  // included.
  const std::uint64_t last = len == 0 ? 0 : len - 1;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  if (spec.starts_with('-')) {
    auto n = parse_decimal(spec.substr(1));
    if (!n) return std::nullopt;
    // A zero or oversized suffix means the whole file, still answered as a range.
    begin = (*n >= 1 && *n <= len) ? len - *n : 0;
    end = last;
  } else {
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto b = parse_decimal(spec.substr(0, dash));
    if (!b) return std::nullopt;
    std::string_view end_text = spec.substr(dash + 1);
    std::uint64_t e = last;
    if (!end_text.empty()) {
      auto parsed = parse_decimal(end_text);
      if (!parsed) return std::nullopt;
      e = *parsed;
    }
    if (*b >= len) return std::nullopt;
    begin = *b;
    // For len 10, "bytes=4-99" gives (4, 9); "bytes=4-2" passes here and is refused below because
    // begin > end.
    end = e < last ? e : last;
  }
  if (begin > end || end >= len) return std::nullopt;
  return std::pair{begin, end};
}

}  // namespace harbolite::http

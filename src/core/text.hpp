#pragma once
// Small ASCII text helpers shared by the HTTP layer, the multipart reader and
// the records: one of each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbolite::text {

// Equal ignoring ASCII letter case (header names, media types, tokens).
bool iequals(std::string_view a, std::string_view b);

// RFC 9110 token characters (header names, media-type names, parameters).
bool is_token_char(unsigned char c);
bool is_token(std::string_view s);  // non-empty and token characters only

// Without blanks and tabs at both ends.
std::string_view trim_ows(std::string_view s);

// An unsigned decimal number: digits only, no sign, no blanks; none when empty
// or when it does not fit 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

// %XX escapes decoded; an invalid escape is kept as it is, and so is '+'.
std::string percent_decode(std::string_view s);

// The pieces between `sep` (empty pieces included; one piece when none).
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace harbolite::text

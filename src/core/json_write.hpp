#pragma once
// Small helpers for writing compact JSON by hand (answers are hot paths), and
// the value texts the readers' messages quote.
#include <cstdint>
#include <string>
#include <string_view>

namespace harbolite::json {

// Appends `s` as a JSON string: quote, backslash and control characters escaped,
// everything else (non-ASCII included) written as it is.
void append_string(std::string& out, std::string_view s);
void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);
inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
// Appends `"key":` (key is trusted ASCII).
inline void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Shortest text that reads back as `v`, laid out like serde's messages do:
// "8080.0", "1.5", "1e300", "-0.0".
std::string shortest_float(double v);
// `s` quoted the way the messages of the JSON reader quote strings:
// "a\"b", "line\n", "\u{1}"; other characters as they are.
std::string debug_quoted(std::string_view s);

}  // namespace harbolite::json

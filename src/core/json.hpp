#pragma once
// Small helpers for writing compact JSON by hand (answers are hot paths).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// ---- Strict record reading --------------------------------------------------
//
// Reads one JSON text into a flat record described by a RecordSpec: an object
// (keys matched exactly, unknown keys skipped, duplicates refused, required
// keys checked in table order) or an array holding the values in table order.
// Errors use the wording of the common Rust JSON reader (serde_json), so that
// clients see familiar messages, e.g.
//   "missing field `content` at line 1 column 2"
//   "content: invalid type: integer `5`, expected a string at line 1 column 13"
// Positions: the line counts '\n' from 1; the column counts bytes since the
// last '\n'. A value that was read whole is placed at its last byte ("5" in
// {"content": 5} is column 13); a byte refused on sight at that byte (the "x"
// of {"a":x} is column 6); a container refused where it would open, before its
// bracket.

// Containers nested deeper than this (the record's own included) are refused.
inline constexpr std::size_t kMaxNesting = 128;

enum class FieldType : std::uint8_t { boolean, string, u16, u64 };

struct FieldSpec {
  std::string_view key;
  FieldType type = FieldType::string;
  bool required = true;   // absent: "missing field"; otherwise it stays not given
  bool nullable = false;  // null reads as "not given" instead of a wrong type
};

struct RecordSpec {
  std::string_view name;  // as in "expected struct LoginBody"
  std::span<const FieldSpec> fields;
  std::size_t min_elements = 0;  // shortest array form accepted
  // Read the text as if it were first parsed whole and then converted: the
  // whole text must be one valid JSON value (syntax errors win), data errors
  // carry no position and no key prefix, and a too long array is a data error
  // "invalid length N, expected fewer elements in array". Otherwise reading
  // ends with the first complete value and an array with more elements than
  // fields is the syntax error "trailing characters".
  bool value_style = false;
};

struct FieldValue {
  bool given = false;  // present and not null
  bool flag = false;
  std::uint64_t number = 0;
  std::string text;
};

struct ReadError {
  enum class Kind : std::uint8_t { syntax, data };
  Kind kind = Kind::syntax;
  std::string message;
};

// One FieldValue per field of `spec`, in table order.
std::expected<std::vector<FieldValue>, ReadError> read_record(std::string_view text, const RecordSpec& spec);

// "a boolean", "a string", "u16", "u64": the expectation named in type errors.
std::string_view expected_text(FieldType t);

// Raw text of the value of the first member `key` of the JSON object `object_text`
// (for handing a nested value to read_record). None when the text is not a
// valid object or has no such member.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

}  // namespace harbolite::json

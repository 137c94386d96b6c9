#pragma once
// Strict record reading: one JSON text into a flat record described by a
// RecordSpec, an object (keys matched exactly, unknown keys skipped, duplicates
// refused, required keys checked in table order) or an array holding the
// values in table order. Reading ends with the first complete value.
//
// Messages: a syntax error is Boost.JSON's own message; a data error names the
// problem, e.g. "missing field `content`" or, inside a field's value, with the
// field's key first: "content: invalid type: integer `5`, expected a string".
// Every message ends with " at line L column C": the line counts '\n' from 1,
// the column counts bytes since the last '\n'. A value that was read whole is
// placed at its last byte ("5" in {"content": 5} is column 13); a container
// refused where it would open, before its bracket; a syntax error at the byte
// where the parser stopped.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbolite::json {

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

}  // namespace harbolite::json

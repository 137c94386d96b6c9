/*
 * Reads one record from JSON text against a RecordSpec by pushing the text through boost::json's
 * basic_parser, whose events go to RecordHandler. The record may be an object keyed by field name
 * or an array in field order. Values directly inside it are decoded into FieldValue slots, and
 * deeper values are only counted and skipped. An error is first stored as a Pending holding a
 * token index; after parsing stops, to_error rescans the text with locate_token to turn that index
 * into a byte offset and a line and column suffix.
 */
#include "core/json_read.hpp"

#include <cmath>
#include <functional>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"

namespace harbolite::json {

namespace {

using boost::json::error_code;
using bstring_view = boost::json::string_view;

std::string_view sv(bstring_view s) { return {s.data(), s.size()}; }

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// " at line L column C" for byte index `i` (the number of bytes read when the
// error was found, or one more when it points at a byte not yet read).
std::string position_suffix(std::string_view t, std::size_t i) {
  i = std::min(i, t.size());
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k) {
    if (t[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, i - line_start);
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Finds the `index`-th token of a text already known to be valid up to it.
// Tokens are the ones the parser reports: brackets, keys, strings, numbers and
// literals (commas and colons are not counted).
Span locate_token(std::string_view t, std::size_t index) {
  // Must count tokens exactly as RecordHandler increments tokens_, or error positions land on the
  // wrong token.
  std::size_t i = 0;
  std::size_t n = 0;
  const std::size_t len = t.size();
  while (i < len) {
    char c = t[i];
    if (is_ws(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    std::size_t b = i;
    if (c == '"') {
      ++i;
      while (i < len && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
      // Step past the closing quote, clamped for a string that runs to the end of the text.
      i = std::min(i + 1, len);
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++i;
    } else if (c == '-' || is_digit(c)) {
      if (c == '-') ++i;
      // A leading zero is taken alone, so in "01" the token is just "0", as the parser reports it.
      if (i < len && t[i] == '0') {
        ++i;
      } else {
        while (i < len && is_digit(t[i])) ++i;
      }
      // A dot starts a fraction only when a digit follows it.
      if (i + 1 < len && t[i] == '.' && is_digit(t[i + 1])) {
        ++i;
        while (i < len && is_digit(t[i])) ++i;
      }
      if (i < len && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < len && (t[i] == '+' || t[i] == '-')) ++i;
        while (i < len && is_digit(t[i])) ++i;
      }
    } else {
      // "false" is five bytes and "true" and "null" are four; this holds only because the text is
      // valid up to the token.
      i += c == 'f' ? 5 : 4;  // true, false, null
      i = std::min(i, len);
    }
    if (n == index) return {b, i};
    ++n;
  }
  // An index past the last token maps to the end of the text.
  return {len, len};
}

// Where an error points, relative to a token.
enum class At : std::uint8_t {
  nowhere,      // no position (value-style data errors)
  token_end,    // after the token (it was read whole)
  token_start,  // before the token (it was only looked at)
  token_peek,   // at the token's first byte
  byte_peek,    // at the byte whose index is stored in place of the token
};

// An error recorded during parsing, kept until parsing stops so its position can be worked out
// from the text.
struct Pending {
  ReadError::Kind kind = ReadError::Kind::syntax;
  std::string message;
  At at = At::nowhere;
  std::size_t ref = 0;  // token index; a byte index for At::byte_peek
};

// A scalar as the parser reported it.
struct Scalar {
  // Only the member matching kind is meaningful. str may point into the parser's buffer or into
  // the handler's buf_, so it is valid only during the event that made it.
  enum class Kind : std::uint8_t { string, uint, sint, floating, boolean, null };
  Kind kind = Kind::null;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string_view str;

  static Scalar of(Kind k) {
    Scalar v;
    v.kind = k;
    return v;
  }
  static Scalar uint_of(std::uint64_t x) {
    Scalar v = of(Kind::uint);
    v.u = x;
    return v;
  }
  static Scalar sint_of(std::int64_t x) {
    Scalar v = of(Kind::sint);
    v.i = x;
    return v;
  }
  static Scalar float_of(double x) {
    Scalar v = of(Kind::floating);
    v.d = x;
    return v;
  }
  static Scalar bool_of(bool x) {
    Scalar v = of(Kind::boolean);
    v.b = x;
    return v;
  }
};

std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::string: return "string " + debug_quoted(v.str);
    case Scalar::Kind::uint: return fmt::format("integer `{}`", v.u);
    case Scalar::Kind::sint: return fmt::format("integer `{}`", v.i);
    case Scalar::Kind::floating: return "floating point `" + shortest_float(v.d) + "`";
    case Scalar::Kind::boolean: return v.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::null: return "null";
  }
  return "null";
}

// Example: a spec named P with one field gives "struct P with 1 element".
std::string struct_len_text(const RecordSpec& spec) {
  std::size_t n = spec.fields.size();
  return fmt::format("struct {} with {} element{}", spec.name, n, n == 1 ? "" : "s");
}

// Drives the decoding from basic_parser's events. A data error ends the
// reading at the event that shows it.
class RecordHandler {
 public:
  // basic_parser reads these limits from the handler; the largest size_t sets no limit of its own.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  // values_ and seen_ are indexed by field position in spec.fields.
  RecordHandler(const RecordSpec& spec, std::string_view text)
      : spec_(spec), text_(text), values_(spec.fields.size()), seen_(spec.fields.size(), false) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return begin_container(true, ec); }
  bool on_array_begin(error_code& ec) { return begin_container(false, ec); }
  bool on_object_end(std::size_t, error_code& ec) { return end_container(ec); }
  bool on_array_end(std::size_t, error_code& ec) { return end_container(ec); }

  bool on_key_part(bstring_view s, std::size_t, error_code&) {
    // Keys are gathered only at record level; keys of nested objects are never compared.
    if (record_level()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bstring_view s, std::size_t, error_code& ec) {
    // The token is counted before any early return so that every key, skipped or not, keeps
    // indices aligned with locate_token.
    std::size_t tok = tokens_++;
    if (!record_level()) return true;
    std::string_view key = sv(s);
    // A key that arrived in parts has its earlier pieces in buf_, so the last piece is appended
    // there.
    if (!buf_.empty()) {
      buf_.append(key);
      key = buf_;
    }
    // An unknown key leaves key_field_ at -1, which makes its value skipped.
    key_field_ = -1;
    for (std::size_t f = 0; f < spec_.fields.size(); ++f) {
      if (spec_.fields[f].key != key) continue;
      if (seen_[f] && !data_error(ec, fmt::format("duplicate field `{}`", key), At::token_end, tok)) return false;
      seen_[f] = true;
      key_field_ = static_cast<int>(f);
      break;
    }
    // Clearing lets the following string value start with an empty buffer.
    buf_.clear();
    return true;
  }

  bool on_string_part(bstring_view s, std::size_t, error_code&) {
    // Unwanted strings are not buffered, but on_string still counts them as tokens.
    if (!wants_string()) return true;
    // A string cannot be longer than the text holding it: one allocation.
    if (buf_.empty()) buf_.reserve(text_.size());
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bstring_view s, std::size_t, error_code& ec) {
    Scalar v = Scalar::of(Scalar::Kind::string);
    // A string delivered in one piece is used straight from the parser's view, with no copy.
    if (buf_.empty()) {
      v.str = sv(s);
    } else {
      buf_.append(s.data(), s.size());
      v.str = buf_;
    }
    bool ok = scalar(v, ec);
    // Cleared after scalar, since decode_field may have moved the buffer out.
    buf_.clear();
    return ok;
  }
  bool on_number_part(bstring_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bstring_view s, error_code& ec) {
    // basic_parser reports the 0 of "01" before refusing the 1; a streaming
    // reader refuses the number at once, so do that before any data error.
    if (i == 0 && digit_follows(s)) {
      // This is the byte just after the "0", the refused digit. For "01" at=1, and to_error
      // reports column 2.
      std::size_t at = static_cast<std::size_t>(s.data() + s.size() - text_.data());
      return fail(ec, {ReadError::Kind::syntax, "invalid number", At::byte_peek, at});
    }
    // "-0" is a float to serde; keep it one here so both agree on u64 fields.
    if (i == 0 && !s.empty() && s.front() == '-') return scalar(Scalar::float_of(-0.0), ec);
    // Non-negative int64 values become unsigned so u16 and u64 fields accept them.
    if (i >= 0) return scalar(Scalar::uint_of(static_cast<std::uint64_t>(i)), ec);
    return scalar(Scalar::sint_of(i), ec);
  }
  bool on_uint64(std::uint64_t u, bstring_view, error_code& ec) { return scalar(Scalar::uint_of(u), ec); }
  bool on_double(double d, bstring_view, error_code& ec) { return scalar(Scalar::float_of(d), ec); }
  bool on_bool(bool b, error_code& ec) { return scalar(Scalar::bool_of(b), ec); }
  bool on_null(error_code& ec) { return scalar(Scalar::of(Scalar::Kind::null), ec); }
  bool on_comment_part(bstring_view, error_code&) { return true; }
  bool on_comment(bstring_view, error_code&) { return true; }

  const std::optional<Pending>& fatal() const { return fatal_; }
  // Moves the values out, so call it once, after parsing.
  std::vector<FieldValue> take_values() { return std::move(values_); }

 private:
  enum class Form : std::uint8_t { none, object, array };
  // top is the whole document, field a record field, skip a nested or unknown-key value, and extra
  // an array element beyond the field count.
  enum class Slot : std::uint8_t { top, field, skip, extra };

  bool record_level() const { return depth_ == 1 && form_ == Form::object; }

  // Whether a digit follows the number text `s`, which points into the input.
  bool digit_follows(bstring_view s) const {
    // std::less orders any two pointers, so s may point into the parser's own buffer rather than
    // text_. *end is read only when end lies strictly inside text_.
    std::less<const char*> before;
    const char* end = s.data() + s.size();
    if (before(s.data(), text_.data()) || !before(end, text_.data() + text_.size())) return false;
    return is_digit(*end);
  }

  // Whether the string now being read needs its text (for the record or a message).
  bool wants_string() const {
    // A top-level string needs its text for the invalid type message.
    if (depth_ == 0) return true;
    if (depth_ != 1) return false;
    // Array elements beyond the field count are not wanted.
    return form_ == Form::object ? key_field_ >= 0 : elements_ < spec_.fields.size();
  }

  // Where the value that starts now belongs.
  Slot slot_for_value(std::size_t& field) {
    if (depth_ == 0) return Slot::top;
    if (depth_ > 1) return Slot::skip;
    if (form_ == Form::object) {
      if (key_field_ < 0) return Slot::skip;
      field = static_cast<std::size_t>(key_field_);
      return Slot::field;
    }
    // elements_ counts every element of a top-level array and is later checked against
    // min_elements.
    std::size_t e = elements_++;
    if (e < spec_.fields.size()) {
      field = e;
      return Slot::field;
    }
    return Slot::extra;
  }

  std::string prefix(std::size_t field) const {
    // Example prefixes: "port: " for an object, "[2]: " for an array.
    if (form_ == Form::object) return std::string(spec_.fields[field].key) + ": ";
    return fmt::format("[{}]: ", field);
  }

  bool fail(error_code& ec, Pending p) {
    fatal_ = std::move(p);
    // Setting a code and returning false stops basic_parser; fatal_ carries the real error.
    ec = boost::json::error::exception;
    return false;
  }
  bool syntax_error(error_code& ec, std::string msg, At at, std::size_t tok) {
    return fail(ec, {ReadError::Kind::syntax, std::move(msg), at, tok});
  }
  bool data_error(error_code& ec, std::string msg, At at, std::size_t tok) {
    return fail(ec, {ReadError::Kind::data, std::move(msg), at, tok});
  }

  bool begin_container(bool object, error_code& ec) {
    std::size_t tok = tokens_++;
    std::size_t field = 0;
    Slot slot = slot_for_value(field);
    bool ok = true;
    // A container where a field value belongs is always a type error, placed at its opening
    // bracket. A container beyond the field count of a top-level array is refused as trailing
    // characters.
    switch (slot) {
      case Slot::top: form_ = object ? Form::object : Form::array; break;
      case Slot::field:
        ok = data_error(ec,
                        fmt::format("{}invalid type: {}, expected {}", prefix(field), object ? "map" : "sequence",
                                    expected_text(spec_.fields[field].type)),
                        At::token_start, tok);
        break;
      case Slot::skip: break;
      case Slot::extra: return syntax_error(ec, "trailing characters", At::token_peek, tok);
    }
    if (!ok) return false;
    // Depth rises only for an accepted container, so end_container stays balanced with it.
    ++depth_;
    return true;
  }

  bool end_container(error_code& ec) {
    std::size_t tok = tokens_++;
    --depth_;
    // A container that was the value of a record-level key has ended, so that key is used up.
    if (depth_ == 1 && form_ == Form::object) key_field_ = -1;
    if (depth_ != 0) return true;
    // An object record is checked only for required fields. An array record is checked only
    // against min_elements, e.g. [1] with min_elements 2 and three fields gives "invalid length 1,
    // expected struct P with 3 elements".
    if (form_ == Form::object) {
      for (std::size_t f = 0; f < spec_.fields.size(); ++f) {
        if (spec_.fields[f].required && !seen_[f])
          return data_error(ec, fmt::format("missing field `{}`", spec_.fields[f].key), At::token_end, tok);
      }
      return true;
    }
    if (elements_ < spec_.min_elements) {
      return data_error(ec, fmt::format("invalid length {}, expected {}", elements_, struct_len_text(spec_)),
                        At::token_end, tok);
    }
    return true;
  }

  bool scalar(const Scalar& v, error_code& ec) {
    std::size_t tok = tokens_++;
    std::size_t field = 0;
    Slot slot = slot_for_value(field);
    // A scalar at record level uses up the current key.
    if (depth_ == 1 && form_ == Form::object) key_field_ = -1;
    bool decoded = slot == Slot::top || slot == Slot::field;
    // A non-finite double from the parser is refused only where it would be decoded; skipped
    // values may hold one.
    if (v.kind == Scalar::Kind::floating && !std::isfinite(v.d) && decoded)
      return syntax_error(ec, "number out of range", At::token_end, tok);
    switch (slot) {
      case Slot::top:
        // A scalar document can never be a record.
        return data_error(ec, fmt::format("invalid type: {}, expected struct {}", describe(v), spec_.name),
                          At::token_end, tok);
      case Slot::field: return decode_field(field, v, ec, tok);
      case Slot::skip: return true;
      case Slot::extra: return syntax_error(ec, "trailing characters", At::token_peek, tok);
    }
    return true;
  }

  bool decode_field(std::size_t f, const Scalar& v, error_code& ec, std::size_t tok) {
    const FieldSpec& spec = spec_.fields[f];
    FieldValue& out = values_[f];
    seen_[f] = true;
    using K = Scalar::Kind;
    // A null for a nullable field leaves the slot untouched, with given still false.
    if (v.kind == K::null && spec.nullable) return true;
    auto wrong_type = [&] {
      return data_error(
          ec, fmt::format("{}invalid type: {}, expected {}", prefix(f), describe(v), expected_text(spec.type)),
          At::token_end, tok);
    };
    auto wrong_value = [&] {
      return data_error(
          ec, fmt::format("{}invalid value: {}, expected {}", prefix(f), describe(v), expected_text(spec.type)),
          At::token_end, tok);
    };
    switch (spec.type) {
      case FieldType::boolean:
        if (v.kind != K::boolean) return wrong_type();
        out.flag = v.b;
        break;
      case FieldType::string:
        if (v.kind != K::string) return wrong_type();
        // When the string was built in buf_, its storage is moved instead of copied, and buf_ is
        // reset to empty.
        if (!buf_.empty() && v.str.data() == buf_.data()) {
          out.text = std::move(buf_);
          buf_.clear();
        } else {
          out.text.assign(v.str);
        }
        break;
      case FieldType::u16:
      case FieldType::u64: {
        // Example: 70000 for a u16 field exceeds 0xffff and is an invalid value.
        std::uint64_t max = spec.type == FieldType::u16 ? 0xffff : std::uint64_t(-1);
        // Negative integers are invalid values, while floats (including -0), strings and other
        // kinds are invalid types.
        if (v.kind == K::sint) return wrong_value();
        if (v.kind != K::uint) return wrong_type();
        if (v.u > max) return wrong_value();
        out.number = v.u;
        break;
      }
    }
    // given marks a slot that received a decoded, non-null value.
    out.given = true;
    return true;
  }

  // Held by reference, so the spec must outlive the handler.
  const RecordSpec& spec_;
  std::string_view text_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  std::string buf_;
  std::size_t depth_ = 0;
  // tokens_ is the index of the next token, in locate_token's order. key_field_ is the field index
  // for the current record-level key, or -1.
  std::size_t tokens_ = 0;
  std::size_t elements_ = 0;
  int key_field_ = -1;
  Form form_ = Form::none;
  std::optional<Pending> fatal_;
};

}  // namespace

// Wording used after "expected" in data error messages.
std::string_view expected_text(FieldType t) {
  switch (t) {
    case FieldType::boolean: return "a boolean";
    case FieldType::string: return "a string";
    case FieldType::u16: return "u16";
    case FieldType::u64: return "u64";
  }
  return "a value";
}

namespace {

ReadError to_error(std::string_view text, const Pending& p) {
  ReadError e{p.kind, p.message};
  if (p.at == At::nowhere) return e;
  // byte_peek already holds a byte index, so no token scan is needed.
  Span s = p.at == At::byte_peek ? Span{} : locate_token(text, p.ref);
  std::size_t i = 0;
  switch (p.at) {
    case At::token_end: i = s.end; break;
    case At::token_start: i = s.begin; break;
    // token_peek counts the token's first byte as read.
    case At::token_peek: i = s.begin + 1; break;
    case At::byte_peek: i = p.ref + 1; break;
    case At::nowhere: break;
  }
  e.message += position_suffix(text, i);
  return e;
}

}  // namespace

std::expected<std::vector<FieldValue>, ReadError> read_record(std::string_view text, const RecordSpec& spec) {
  boost::json::parse_options opt;
  // Nesting deeper than kMaxNesting is refused by the parser itself.
  opt.max_depth = kMaxNesting;
  boost::json::basic_parser<RecordHandler> parser(opt, spec, text);
  error_code ec;
  // more=false treats the text as complete. used is the number of bytes consumed, which places the
  // parser's own errors.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  RecordHandler& h = parser.handler();
  // The handler's error is checked first because it also leaves ec set.
  if (h.fatal()) return std::unexpected(to_error(text, *h.fatal()));
  // The parser's own word, placed at the byte where it stopped.
  if (ec) return std::unexpected(ReadError{ReadError::Kind::syntax, ec.message() + position_suffix(text, used + 1)});
  // On success the values come in spec.fields order, one per field.
  return h.take_values();
}

}  // namespace harbolite::json

/*
 * Writes JSON text (escaped strings, integers and shortest floats) and reads flat records
 * strictly, with error messages and positions shaped like serde_json's. read_record drives
 * boost::json::basic_parser with RecordHandler, which decodes each field as its event arrives and
 * records the first fatal error as a Pending keyed by a token index. to_error then finds that
 * token again with locate_token and appends a line and column. When the parser refuses the syntax
 * and the handler has recorded no error, SyntaxScan rescans the text from the start to find the
 * first fault and its byte index. member_text counts tokens the same way, through MemberHandler,
 * to cut the raw text of one top-level member out of an object.
 */
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace harbolite::json {

namespace {

// 0 = written as is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> make_escape_table() {
  // Zero-initialised, so every byte not set below is written as is, including all bytes of 0x80
  // and above, which keeps UTF-8 sequences intact.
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
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Copies unescaped bytes in runs: `run` marks the start of the pending run, which is flushed only
// when an escape is due and once more at the end. For the bytes a, newline, b, the run "a" is
// flushed at the newline, backslash and n follow, then "b" is flushed at the end.
void append_string(std::string& out, std::string_view s) {
  // Reserves for the case with no escapes plus the two quotes; any escape only grows the text
  // further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    // The byte is cast to unsigned char first, so bytes above 0x7f index the table instead of
    // going negative.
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
  // 24 bytes hold the longest output: 20 digits for the largest 64-bit unsigned value, or a sign
  // and 19 digits for the most negative signed one.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Formats a double as its shortest round-trip digits in one of two layouts. NaN and the infinities
// become the words NaN, inf and -inf, and zero keeps its sign as 0.0 or -0.0.
std::string shortest_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also catches -0.0; the sign is written first and the rest of the function works on the
  // magnitude.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0.0";

  // Shortest round-trip digits, then laid out the way the ryu formatter does:
  // plain decimals for 1e-5 <= |v| < 1e16, otherwise d.ddde±x.
  char buf[64];
  // Scientific form from to_chars gives the shortest digits plus a decimal exponent, e.g. 1234.5
  // becomes 1.2345e+03.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  // The mantissa's digits without the point: 1.2345 gives 12345.
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars does not accept a leading plus, so it is dropped here; a minus sign stays.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // k is the number of zeros that follow the digits before the decimal point; it is negative when
  // the point falls inside the digits or before them.
  const int k = kk - length;
  // Integral values of up to 16 digits: 100.0 arrives as 1e+02, so digits is 1, kk is 3 and k is
  // 2, and it is written as 100.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Point inside the digits: for 1234.5, kk is 4, so 1234 is written, then the point, then 5.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small magnitudes down to 1e-5: 0.001 has kk -2 and is written as 0. followed by two zeros
    // and 1; 1e-5 has kk -4 and gives 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Everything else, such as 1e-6 (kk -5) or 1e16 (kk 17), is written as d.ddd, then e, then the
    // exponent kk-1 with no plus sign or padding, giving 1e-6 and 1e16.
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

// ---- Strict record reading --------------------------------------------------

namespace {

using boost::json::error_code;
using bstring_view = boost::json::string_view;

// Converts Boost's string_view to the standard one over the same bytes, without copying them.
std::string_view sv(bstring_view s) { return {s.data(), s.size()}; }

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// " at line L column C" for byte index `i` (the number of bytes read when the
// error was found, or one more when it points at a byte not yet read).
std::string position_suffix(std::string_view t, std::size_t i) {
  // Clamped so that an index past the end still lands on the text's last line.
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

// Byte range [begin, end) of one token in the text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Finds the `index`-th token of a text already known to be valid up to it.
// Tokens are the ones the parser reports: brackets, keys, strings, numbers and
// literals (commas and colons are not counted).
Span locate_token(std::string_view t, std::size_t index) {
  std::size_t i = 0;
  std::size_t n = 0;
  const std::size_t len = t.size();
  // The numbering must match the handlers' tokens_ counters: one token per bracket, key, string,
  // number and literal, in text order. This lets to_error and member_text turn a token index back
  // into bytes.
  while (i < len) {
    char c = t[i];
    if (is_ws(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    std::size_t b = i;
    if (c == '"') {
      // Steps over a backslash together with the byte after it, so an escaped quote does not end
      // the string; the clamp keeps an unterminated string within the text.
      ++i;
      while (i < len && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, len);
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++i;
    } else if (c == '-' || is_digit(c)) {
      if (c == '-') ++i;
      // A leading zero ends the integer part at once, since in JSON a 0 is not followed by more
      // digits.
      if (i < len && t[i] == '0') {
        ++i;
      } else {
        while (i < len && is_digit(t[i])) ++i;
      }
      // A fraction is taken only when a digit follows the point.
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
      // Only the first letter is looked at, because the text is known to be valid here: f means
      // false (5 bytes), and any other letter means true or null (4 bytes).
      i += c == 'f' ? 5 : 4;  // true, false, null
      i = std::min(i, len);
    }
    if (n == index) return {b, i};
    ++n;
  }
  // Asking for a token past the last one gives the empty span at the end of the text.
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

// An error as the handler records it: the message without its position, plus a reference that only
// to_error resolves to a line and column, after parsing has stopped.
struct Pending {
  ReadError::Kind kind = ReadError::Kind::syntax;
  std::string message;
  At at = At::nowhere;
  std::size_t ref = 0;  // token index; a byte index for At::byte_peek
};

// A scalar as the parser reported it.
struct Scalar {
  // Only the member that kind names holds a value. str points into the input or into the handler's
  // buffer and is read only during the event that built it.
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

// Names a value the way the messages show it, e.g. integer `5`, floating point `1.5`, or a string
// quoted by debug_quoted.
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

// Gives, e.g., "struct Foo with 1 element" or "with 3 elements", for the length error of a record
// read from an array.
std::string struct_len_text(const RecordSpec& spec) {
  std::size_t n = spec.fields.size();
  return fmt::format("struct {} with {} element{}", spec.name, n, n == 1 ? "" : "s");
}

// Drives the decoding from basic_parser's events. Data errors (what serde calls
// Category::Data) are raised at the same event at which a streaming reader
// would raise them, so their order against later syntax errors matches.
class RecordHandler {
 public:
  // basic_parser requires these limits from its handler; the largest size_t sets no limit.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  // values_ and seen_ hold one slot per field, in the order of spec.fields. The handler keeps
  // references to spec and text, so both must outlive it.
  RecordHandler(const RecordSpec& spec, std::string_view text)
      : spec_(spec), text_(text), values_(spec.fields.size()), seen_(spec.fields.size(), false) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return begin_container(true, ec); }
  bool on_array_begin(error_code& ec) { return begin_container(false, ec); }
  bool on_object_end(std::size_t, error_code& ec) { return end_container(ec); }
  bool on_array_end(std::size_t, error_code& ec) { return end_container(ec); }

  // A key split across buffers arrives in parts; only record-level keys are collected, because no
  // other key is ever compared.
  bool on_key_part(bstring_view s, std::size_t, error_code&) {
    if (record_level()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bstring_view s, std::size_t, error_code& ec) {
    // Every key counts as a token, at any depth, which keeps the numbering in step with
    // locate_token.
    std::size_t tok = tokens_++;
    if (!record_level()) return true;
    std::string_view key = sv(s);
    // When parts were collected, this last piece completes them, and the comparison uses the
    // buffer.
    if (!buf_.empty()) {
      buf_.append(key);
      key = buf_;
    }
    // Reset first, so an unknown key leaves -1 and its value is skipped.
    key_field_ = -1;
    for (std::size_t f = 0; f < spec_.fields.size(); ++f) {
      if (spec_.fields[f].key != key) continue;
      // A repeated known key is a data error placed after the key; in value style the error is
      // only deferred and reading goes on.
      if (seen_[f] && !data_error(ec, fmt::format("duplicate field `{}`", key), At::token_end, tok)) return false;
      seen_[f] = true;
      key_field_ = static_cast<int>(f);
      break;
    }
    buf_.clear();
    return true;
  }

  bool on_string_part(bstring_view s, std::size_t, error_code&) {
    // Text that nothing will read is not copied.
    if (!wants_string()) return true;
    // A string cannot be longer than the text holding it: one allocation.
    if (buf_.empty()) buf_.reserve(text_.size());
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bstring_view s, std::size_t, error_code& ec) {
    Scalar v = Scalar::of(Scalar::Kind::string);
    // A string that was not split is used in place. A split one is completed in buf_, which
    // decode_field may then take over by move.
    if (buf_.empty()) {
      v.str = sv(s);
    } else {
      buf_.append(s.data(), s.size());
      v.str = buf_;
    }
    bool ok = scalar(v, ec);
    // Cleared after the scalar, so the next key or string starts from an empty buffer; after a
    // move this also puts buf_ in a known state.
    buf_.clear();
    return ok;
  }
  bool on_number_part(bstring_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bstring_view s, error_code& ec) {
    // basic_parser reports the 0 of "01" before refusing the 1; a streaming
    // reader refuses the number at once, so do that before any data error.
    if (i == 0 && digit_follows(s)) {
      // Byte index of the digit after the zero; to_error turns it into a position one byte later,
      // as a peek at that digit.
      std::size_t at = static_cast<std::size_t>(s.data() + s.size() - text_.data());
      return fail(ec, {ReadError::Kind::syntax, "invalid number", At::byte_peek, at});
    }
    // "-0" is a float to serde; keep it one here so both agree on u64 fields.
    if (i == 0 && !s.empty() && s.front() == '-') return scalar(Scalar::float_of(-0.0), ec);
    // Non-negative integers are reported as unsigned, so u16 and u64 fields accept them; only
    // negative ones stay signed.
    if (i >= 0) return scalar(Scalar::uint_of(static_cast<std::uint64_t>(i)), ec);
    return scalar(Scalar::sint_of(i), ec);
  }
  // Integers above the int64 range arrive here.
  bool on_uint64(std::uint64_t u, bstring_view, error_code& ec) {
    return scalar(Scalar::uint_of(u), ec);
  }
  bool on_double(double d, bstring_view, error_code& ec) {
    return scalar(Scalar::float_of(d), ec);
  }
  bool on_bool(bool b, error_code& ec) { return scalar(Scalar::bool_of(b), ec); }
  bool on_null(error_code& ec) { return scalar(Scalar::of(Scalar::Kind::null), ec); }
  bool on_comment_part(bstring_view, error_code&) { return true; }
  bool on_comment(bstring_view, error_code&) { return true; }

  // Read after parsing: first the error that stopped it, if any, then the first deferred data
  // error of value style.
  const std::optional<Pending>& fatal() const { return fatal_; }
  const std::optional<Pending>& deferred() const { return deferred_; }
  // Moves the decoded fields out, so the handler's values are empty afterwards.
  std::vector<FieldValue> take_values() { return std::move(values_); }

 private:
  enum class Form : std::uint8_t { none, object, array };
  // top is the whole document; field is a value bound to a field; skip is a value inside an
  // unknown member or deeper nesting; extra is an array element beyond the fields.
  enum class Slot : std::uint8_t { top, field, skip, extra };

  // True while directly inside the top-level object, where keys name fields.
  bool record_level() const { return depth_ == 1 && form_ == Form::object; }

  // Whether a digit follows the number text `s`, which points into the input.
  bool digit_follows(bstring_view s) const {
    // std::less gives a total order on pointers, so comparing s with the input is defined even
    // when s points into the parser's own buffer; in that case no byte is read.
    std::less<const char*> before;
    const char* end = s.data() + s.size();
    if (before(s.data(), text_.data()) || !before(end, text_.data() + text_.size())) return false;
    // end lies strictly inside the text here, so reading it stays in bounds.
    return is_digit(*end);
  }

  // Whether the string now being read needs its text (for the record or a message).
  bool wants_string() const {
    // A top-level string is needed for the invalid type message.
    if (depth_ == 0) return true;
    // Once a data error is deferred, no further field is decoded, so no text is needed.
    if (depth_ != 1 || deferred_) return false;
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
    // Each array value at record level takes the next element index, and the count goes on past
    // the fields so the length check sees the true number.
    std::size_t e = elements_++;
    if (e < spec_.fields.size()) {
      field = e;
      return Slot::field;
    }
    return Slot::extra;
  }

  std::string prefix(std::size_t field) const {
    // Messages in value style carry no field prefix.
    if (spec_.value_style) return {};
    if (form_ == Form::object) return std::string(spec_.fields[field].key) + ": ";
    return fmt::format("[{}]: ", field);
  }

  bool fail(error_code& ec, Pending p) {
    fatal_ = std::move(p);
    // Any error code stops basic_parser; the message and position come from fatal_, not from ec.
    ec = boost::json::error::exception;
    return false;
  }
  bool syntax_error(error_code& ec, std::string msg, At at, std::size_t tok) {
    return fail(ec, {ReadError::Kind::syntax, std::move(msg), at, tok});
  }
  // Value style keeps reading so that a later syntax error still wins.
  bool data_error(error_code& ec, std::string msg, At at, std::size_t tok) {
    // Only the first data error is kept. Syntax errors still stop the parse and win, because
    // read_record reports the deferred error only after the whole text has passed.
    if (spec_.value_style) {
      if (!deferred_) deferred_ = Pending{ReadError::Kind::data, std::move(msg), At::nowhere, tok};
      return true;
    }
    return fail(ec, {ReadError::Kind::data, std::move(msg), at, tok});
  }

  bool begin_container(bool object, error_code& ec) {
    std::size_t tok = tokens_++;
    std::size_t field = 0;
    Slot slot = slot_for_value(field);
    bool ok = true;
    switch (slot) {
      case Slot::top:
        // The top-level form decides how depth-1 values are placed: by key for an object, by
        // position for an array.
        form_ = object ? Form::object : Form::array;
        break;
      case Slot::field:
        // A container where a field's scalar belongs is a type error. It is placed before the
        // container's bracket, because the bracket is only looked at.
        if (!deferred_) {
          ok = data_error(ec,
                          fmt::format("{}invalid type: {}, expected {}", prefix(field), object ? "map" : "sequence",
                                      expected_text(spec_.fields[field].type)),
                          At::token_start, tok);
        }
        break;
      case Slot::skip:
        break;
      case Slot::extra:
        // A record read from an array refuses elements beyond its fields as trailing characters,
        // at the first extra element.
        if (!spec_.value_style) return syntax_error(ec, "trailing characters", At::token_peek, tok);
        break;
    }
    if (!ok) return false;
    // Checked after the slot, so a type error or trailing characters on the same token are
    // reported first.
    if (depth_ + 1 > kMaxNesting) return syntax_error(ec, "recursion limit exceeded", At::token_peek, tok);
    ++depth_;
    return true;
  }

  bool end_container(error_code& ec) {
    std::size_t tok = tokens_++;
    // Closing a container inside a record member finishes that member's value, so the next value
    // at this level needs a new key.
    --depth_;
    if (depth_ == 1 && form_ == Form::object) key_field_ = -1;
    // Completeness is checked only at the end of the whole document, and not at all once a data
    // error is deferred.
    if (depth_ != 0 || deferred_) return true;
    if (form_ == Form::object) {
      for (std::size_t f = 0; f < spec_.fields.size(); ++f) {
        // Fields are checked in the order of spec.fields, and only the first missing one is
        // reported.
        if (spec_.fields[f].required && !seen_[f])
          return data_error(ec, fmt::format("missing field `{}`", spec_.fields[f].key), At::token_end, tok);
      }
      return true;
    }
    // Fewer elements than spec.min_elements, e.g. two where three are required, gives "invalid
    // length 2, expected struct" followed by the record's name and element count.
    if (elements_ < spec_.min_elements) {
      return data_error(ec, fmt::format("invalid length {}, expected {}", elements_, struct_len_text(spec_)),
                        At::token_end, tok);
    }
    // Only value style reaches this point with extra elements; otherwise the first extra element
    // was already refused as trailing characters.
    if (spec_.value_style && elements_ > spec_.fields.size()) {
      return data_error(ec, fmt::format("invalid length {}, expected fewer elements in array", elements_),
                        At::nowhere, tok);
    }
    return true;
  }

  bool scalar(const Scalar& v, error_code& ec) {
    std::size_t tok = tokens_++;
    std::size_t field = 0;
    Slot slot = slot_for_value(field);
    // A scalar at record level uses up its key, whether the value is decoded or skipped.
    if (depth_ == 1 && form_ == Form::object) key_field_ = -1;
    bool decoded = slot == Slot::top || slot == Slot::field;
    // A whole-text parse refuses such numbers anywhere; a streaming reader only
    // where it converts them.
    if (v.kind == Scalar::Kind::floating && !std::isfinite(v.d) && (decoded || spec_.value_style))
      return syntax_error(ec, "number out of range", At::token_end, tok);
    switch (slot) {
      case Slot::top:
        // A bare scalar document cannot be a record, e.g. 5 gives "invalid type: integer `5`,
        // expected struct" followed by the record's name.
        return data_error(ec, fmt::format("invalid type: {}, expected struct {}", describe(v), spec_.name),
                          At::token_end, tok);
      case Slot::field:
        // After a deferred error, values are no longer checked, so only the first data error
        // surfaces.
        return deferred_ ? true : decode_field(field, v, ec, tok);
      case Slot::skip:
        return true;
      case Slot::extra:
        if (!spec_.value_style) return syntax_error(ec, "trailing characters", At::token_peek, tok);
        return true;
    }
    return true;
  }

  bool decode_field(std::size_t f, const Scalar& v, error_code& ec, std::size_t tok) {
    const FieldSpec& spec = spec_.fields[f];
    FieldValue& out = values_[f];
    // Marked seen even when the value is null or refused, so the missing-field check does not fire
    // for the same field as well.
    seen_[f] = true;
    using K = Scalar::Kind;
    // A nullable field given null keeps its default value and given stays false.
    if (v.kind == K::null && spec.nullable) return true;
    auto wrong_type = [&] {
      return data_error(ec,
                        fmt::format("{}invalid type: {}, expected {}", prefix(f), describe(v), expected_text(spec.type)),
                        At::token_end, tok);
    };
    auto wrong_value = [&] {
      return data_error(ec,
                        fmt::format("{}invalid value: {}, expected {}", prefix(f), describe(v), expected_text(spec.type)),
                        At::token_end, tok);
    };
    switch (spec.type) {
      case FieldType::boolean:
        if (v.kind != K::boolean) return wrong_type();
        out.flag = v.b;
        break;
      case FieldType::string:
        if (v.kind != K::string) return wrong_type();
        // When the string was assembled in buf_, its storage is moved into the field instead of
        // copied; clear leaves buf_ usable again.
        if (!buf_.empty() && v.str.data() == buf_.data()) {
          out.text = std::move(buf_);
          buf_.clear();
        } else {
          out.text.assign(v.str);
        }
        break;
      case FieldType::u16:
      case FieldType::u64: {
        // u16 caps at 65535: 70000 gives "invalid value: integer `70000`, expected u16".
        std::uint64_t max = spec.type == FieldType::u16 ? 0xffff : std::uint64_t(-1);
        // A negative integer counts as a wrong value rather than a wrong type, while a float such
        // as 1.5 counts as a wrong type.
        if (v.kind == K::sint) return wrong_value();
        if (v.kind != K::uint) return wrong_type();
        if (v.u > max) return wrong_value();
        out.number = v.u;
        break;
      }
    }
    // given marks a field set by the text; a refused or null value leaves it false.
    out.given = true;
    return true;
  }

  const RecordSpec& spec_;
  std::string_view text_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  // Shared buffer for split keys and strings; empty between events.
  std::string buf_;
  std::size_t depth_ = 0;
  // The number of tokens seen so far, which is the index the next token gets; locate_token
  // reproduces this numbering.
  std::size_t tokens_ = 0;
  std::size_t elements_ = 0;
  // Field index of the last record-level key, or -1 when there is none or the key is unknown.
  int key_field_ = -1;
  Form form_ = Form::none;
  std::optional<Pending> fatal_;
  std::optional<Pending> deferred_;
};

// Finds the first syntax error the way serde_json's reader meets it, for the
// message and the position; used only once basic_parser has refused the text.
class SyntaxScan {
 public:
  // message is a static string; index is the byte count passed to position_suffix.
  struct Diag {
    const char* message;
    std::size_t index;
  };
  using Result = std::optional<Diag>;

  explicit SyntaxScan(std::string_view t) : t_(t) {}

  // A record object is walked strictly, with unknown members skipped in ignore mode. A record
  // array goes to record_seq, and anything else is scanned as a plain value.
  Result document(const RecordSpec& spec) {
    if (spec.value_style) return value(Mode::strict, 0);
    auto c = ws();
    if (c == '{') {
      ++i_;
      record_ = &spec;
      return map(Mode::strict, Mode::ignore, 1);
    }
    if (c == '[') {
      ++i_;
      return record_seq(spec.fields.size());
    }
    return value(Mode::strict, 0);
  }

 private:
  // strict: the element access of a record or a whole-value parse;
  // ignore: the skipping of a value nobody reads (serde's IgnoredAny).
  enum class Mode : std::uint8_t { strict, ignore };

  // Skips whitespace and shows the next byte without taking it; returns nullopt at the end of the
  // text.
  std::optional<char> ws() {
    while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
    if (i_ == t_.size()) return std::nullopt;
    return t_[i_];
  }
  // peek_error points one past the byte being looked at, and error at the count already read; both
  // stay within the text size.
  Result peek_error(const char* m) const { return Diag{m, std::min(t_.size(), i_ + 1)}; }
  Result error(const char* m) const { return Diag{m, i_}; }

  static constexpr const char* kEofValue = "EOF while parsing a value";
  static constexpr const char* kEofList = "EOF while parsing a list";
  static constexpr const char* kEofObject = "EOF while parsing an object";
  static constexpr const char* kEofString = "EOF while parsing a string";
  static constexpr const char* kInvalidNumber = "invalid number";
  static constexpr const char* kTrailingComma = "trailing comma";

  // Literals and strings are entered after their first byte is taken. After a minus sign is taken,
  // number starts at the first digit; a leading digit is not taken first.
  Result value(Mode m, std::size_t depth) {
    auto c = ws();
    if (!c) return peek_error(kEofValue);
    switch (*c) {
      case 'n': ++i_; return ident("ull");
      case 't': ++i_; return ident("rue");
      case 'f': ++i_; return ident("alse");
      case '-': ++i_; return number(m);
      case '"': ++i_; return string();
      case '[':
      case '{':
        // Nesting beyond kMaxNesting is refused at the bracket, as the handler also does.
        if (depth + 1 > kMaxNesting) return peek_error("recursion limit exceeded");
        ++i_;
        return *c == '[' ? seq(m, depth + 1) : map(m, m, depth + 1);
      default:
        if (is_digit(*c)) return number(m);
        return peek_error("expected value");
    }
  }

  // Compares the remaining letters one by one; the error points just after the byte that differed.
  Result ident(const char* rest) {
    for (; *rest; ++rest) {
      if (i_ == t_.size()) return error(kEofValue);
      if (t_[i_++] != *rest) return error("expected ident");
    }
    return std::nullopt;
  }

  Result digits_after(Mode m, bool exponent) {
    if (exponent) {
      // The exponent's digit is taken before it is judged.
      if (i_ == t_.size()) return error(m == Mode::strict ? kEofValue : kInvalidNumber);
      if (!is_digit(t_[i_++])) return error(kInvalidNumber);
    } else {
      // A fraction digit is only peeked, so the error points at it: 1.x is refused with index 3.
      if (i_ == t_.size()) return peek_error(m == Mode::strict ? kEofValue : kInvalidNumber);
      if (!is_digit(t_[i_])) return peek_error(kInvalidNumber);
    }
    while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    return std::nullopt;
  }

  // Entered at the first digit (after any minus sign).
  Result number(Mode m) {
    if (i_ == t_.size()) return error(m == Mode::strict ? kEofValue : kInvalidNumber);
    char c = t_[i_++];
    // 01 is refused by a peek at the second digit.
    if (c == '0') {
      if (i_ < t_.size() && is_digit(t_[i_])) return peek_error(kInvalidNumber);
    } else if (is_digit(c)) {
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    } else {
      return error(kInvalidNumber);
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (auto e = digits_after(m, false)) return e;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      std::size_t first_digit = i_;
      if (auto e = digits_after(m, true)) return e;
      // An exponent beyond 32 bits is refused at the digit that overflows it.
      std::int64_t exp = 0;
      // e.g. for 1e2147483648 the value passes 2147483647 only at the last digit, and the error
      // points just after that digit.
      for (std::size_t k = first_digit; k < i_; ++k) {
        exp = exp * 10 + (t_[k] - '0');
        if (exp > INT32_MAX) {
          i_ = k + 1;
          return error("number out of range");
        }
      }
    }
    return std::nullopt;
  }

  static int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result hex4(unsigned& out) {
    // With fewer than four bytes left, the error is placed at the end of the text.
    if (t_.size() < i_ + 4) {
      i_ = t_.size();
      return error(kEofString);
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_val(t_[i_++]);
      if (v < 0) return error("invalid escape");
      out = out * 16 + static_cast<unsigned>(v);
    }
    return std::nullopt;
  }

  Result escape() {
    if (i_ == t_.size()) return error(kEofString);
    char c = t_[i_++];
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return std::nullopt;
      case 'u': break;
      default: return error("invalid escape");
    }
    unsigned n = 0;
    if (auto e = hex4(n)) return e;
    // A low surrogate with no high surrogate before it is refused.
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) return std::nullopt;
    // A high surrogate must be followed at once by a backslash-u escape that holds a low
    // surrogate.
    for (char want : {'\\', 'u'}) {
      if (i_ == t_.size()) return error(kEofString);
      if (t_[i_++] != want) return error("unexpected end of hex escape");
    }
    if (auto e = hex4(n)) return e;
    if (n < 0xDC00 || n > 0xDFFF) return error("lone leading surrogate in hex escape");
    return std::nullopt;
  }

  // Checks UTF-8 by hand: lead bytes C2 to F4 only, each continuation byte of the form 10xxxxxx,
  // no overlong three- or four-byte forms, nothing above U+10FFFF and no surrogates. C0 and C1 are
  // refused as leads, which rules out overlong two-byte forms.
  static bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      std::size_t n;
      std::uint32_t cp;
      if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
        cp = c & 0x1F;
      } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        cp = c & 0x0F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        cp = c & 0x07;
      } else {
        return false;
      }
      // All n continuation bytes must lie before the end of s.
      if (i + n >= s.size()) return false;
      for (std::size_t k = 1; k <= n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
      i += n + 1;
    }
    return true;
  }

  // Entered after the opening quote.
  Result string() {
    std::size_t start = i_;
    for (;;) {
      if (i_ == t_.size()) return error(kEofString);
      auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        // Escapes only produce valid text, so the raw bytes decide.
        if (!valid_utf8(t_.substr(start, i_ - 1 - start))) return error("invalid unicode code point");
        return std::nullopt;
      }
      if (c == '\\') {
        ++i_;
        if (auto e = escape()) return e;
        continue;
      }
      // Raw control bytes are refused, with the position just after the offending byte.
      if (c < 0x20) {
        ++i_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;
    }
  }

  // Entered after '['.
  Result seq(Mode m, std::size_t depth) {
    // Skipping takes the comma after each value, so [1,] fails at the bracket with "expected
    // value" rather than "trailing comma".
    if (m == Mode::ignore) {
      auto c = ws();
      if (c == ']') {
        ++i_;
        return std::nullopt;
      }
      if (!c) return peek_error(kEofList);
      for (;;) {
        if (auto e = value(m, depth)) return e;
        c = ws();
        if (!c) return peek_error(kEofList);
        if (*c == ']') {
          ++i_;
          return std::nullopt;
        }
        if (*c != ',') return peek_error("expected `,` or `]`");
        ++i_;
      }
    }
    // Strict walking takes the comma before each element, so a comma followed by ] is named a
    // trailing comma.
    for (bool first = true;; first = false) {
      auto c = ws();
      if (c == ']') {
        ++i_;
        return std::nullopt;
      }
      if (first) {
        if (!c) return peek_error(kEofList);
      } else if (c == ',') {
        ++i_;
        c = ws();
      } else {
        return c ? peek_error("expected `,` or `]`") : peek_error(kEofList);
      }
      if (c == ']') return peek_error(kTrailingComma);
      if (!c) return peek_error(kEofValue);
      if (auto e = value(m, depth)) return e;
    }
  }

  // The record's own array: `n` element slots, then the end of the array.
  Result record_seq(std::size_t n) {
    // Up to n elements are read strictly; any element beyond them is refused as trailing
    // characters after the loop.
    bool first = true;
    for (std::size_t k = 0; k < n; ++k) {
      auto c = ws();
      if (c == ']') break;  // too short: the decoder's business
      if (c == ',' && !first) {
        ++i_;
        c = ws();
      } else if (c && !first) {
        return peek_error("expected `,` or `]`");
      } else if (!c) {
        return peek_error(kEofList);
      }
      first = false;
      if (c == ']') return peek_error(kTrailingComma);
      if (!c) return peek_error(kEofValue);
      if (auto e = value(Mode::strict, 1)) return e;
    }
    auto c = ws();
    if (c == ']') {
      ++i_;
      return std::nullopt;
    }
    if (c == ',') {
      ++i_;
      // After the last slot, a comma counts as a trailing comma if ] follows it, and otherwise the
      // extra element counts as trailing characters.
      return ws() == ']' ? peek_error(kTrailingComma) : peek_error("trailing characters");
    }
    if (c) return peek_error("trailing characters");
    return peek_error(kEofList);
  }

  // Entered after '{'. `m` is how the object itself is walked, `values` how its values are.
  Result map(Mode m, Mode values, std::size_t depth) {
    bool first = true;
    for (;;) {
      auto c = ws();
      // An empty object closes at once in either mode. In strict mode a } after a value also
      // closes it, while skipping takes that } just after the value, further below.
      if (c == '}' && (first || m == Mode::strict)) {
        ++i_;
        return std::nullopt;
      }
      if (first) {
        if (!c) return peek_error(kEofObject);
      } else if (m == Mode::strict) {
        if (c == ',') {
          ++i_;
          c = ws();
        } else if (c) {
          return peek_error("expected `,` or `}`");
        } else {
          return peek_error(kEofObject);
        }
        if (c == '}') return peek_error(kTrailingComma);
        if (!c) return peek_error(kEofValue);
      } else {
        // Skipping: the comma was taken after the value.
        if (!c) return peek_error(kEofObject);
      }
      first = false;
      if (c != '"') return peek_error("key must be a string");
      std::size_t key_start = ++i_;
      if (auto e = string()) return e;
      Mode value_mode = values;
      // Only the record's own object, at depth 1, reads its known fields strictly; nested maps
      // also see record_, but their depth is at least 2.
      if (depth == 1 && record_) {
        // The record's own fields are read, not skipped.
        std::string_view key = t_.substr(key_start, i_ - 1 - key_start);
        for (const auto& f : record_->fields)
          if (f.key == key) value_mode = Mode::strict;
      }
      c = ws();
      if (c != ':') return c ? peek_error("expected `:`") : peek_error(kEofObject);
      ++i_;
      if (auto e = value(value_mode, depth)) return e;
      if (m == Mode::ignore) {
        c = ws();
        if (!c) return peek_error(kEofObject);
        if (*c == '}') {
          ++i_;
          return std::nullopt;
        }
        if (*c != ',') return peek_error("expected `,` or `}`");
        ++i_;
      }
    }
  }

  std::string_view t_;
  // Bytes consumed so far; error positions are taken from it.
  std::size_t i_ = 0;
  const RecordSpec* record_ = nullptr;  // set while walking the record's own object
};

}  // namespace

// Wording of the expected type in data errors: the unsigned types are named bare, the others with
// an article.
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

// Turns a Pending into a ReadError. A token reference is found again with locate_token, and the
// position chosen by at is appended; nowhere leaves the message without one.
ReadError to_error(std::string_view text, const Pending& p) {
  ReadError e{p.kind, p.message};
  if (p.at == At::nowhere) return e;
  Span s = p.at == At::byte_peek ? Span{} : locate_token(text, p.ref);
  std::size_t i = 0;
  switch (p.at) {
    case At::token_end: i = s.end; break;
    case At::token_start: i = s.begin; break;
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
  opt.max_depth = kMaxNesting + 1;  // the handler stops at kMaxNesting with its own message
  boost::json::basic_parser<RecordHandler> parser(opt, spec, text);
  error_code ec;
  // false tells the parser the text is complete; used is the number of bytes it consumed.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  RecordHandler& h = parser.handler();
  // The handler's own error comes first, because it stopped the parser at the event where it was
  // found.
  if (h.fatal()) return std::unexpected(to_error(text, *h.fatal()));
  if (ec) {
    // Otherwise the parser refused the syntax, and SyntaxScan finds the first fault and its
    // position again.
    if (auto d = SyntaxScan(text).document(spec))
      return std::unexpected(ReadError{ReadError::Kind::syntax, d->message + position_suffix(text, d->index)});
    // Not expected: both readers refuse the same texts. Keep the parser's word.
    return std::unexpected(
        ReadError{ReadError::Kind::syntax, ec.message() + position_suffix(text, std::min(text.size(), used + 1))});
  }
  if (spec.value_style) {
    while (used < text.size() && is_ws(text[used])) ++used;
    if (used < text.size())
      return std::unexpected(ReadError{ReadError::Kind::syntax, "trailing characters" + position_suffix(text, used + 1)});
    // The deferred data error is reported last and without a position, after the syntax checks
    // above.
    if (h.deferred()) return std::unexpected(ReadError{ReadError::Kind::data, h.deferred()->message});
  }
  // Fields the text did not give keep their defaults, with given false.
  return h.take_values();
}

namespace {

// Notes where the value of a top-level member starts and ends, by token.
class MemberHandler {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  explicit MemberHandler(std::string_view key) : key_(key) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return open(true, ec); }
  bool on_array_begin(error_code& ec) { return open(false, ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(bstring_view s, std::size_t, error_code&) {
    if (depth_ == 1) buf_.append(s.data(), s.size());
    return true;
  }
  // A key is matched only at depth 1 and only if no earlier member of that name was found, so the
  // first such member wins.
  bool on_key(bstring_view s, std::size_t, error_code&) {
    ++tokens_;
    if (depth_ == 1) {
      buf_.append(s.data(), s.size());
      matched_ = !found_ && buf_ == key_;
      buf_.clear();
    }
    return true;
  }
  bool on_string_part(bstring_view, std::size_t, error_code&) { return true; }
  bool on_string(bstring_view, std::size_t, error_code&) { return scalar(); }
  bool on_number_part(bstring_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bstring_view, error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, bstring_view, error_code&) { return scalar(); }
  bool on_double(double, bstring_view, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(bstring_view, error_code&) { return true; }
  bool on_comment(bstring_view, error_code&) { return true; }

  // not_object is set for a top-level scalar or array, and on refusal; first_token and last_token
  // bound the value of the matched member.
  bool not_object = false;
  std::optional<std::size_t> first_token, last_token;

 private:
  bool open(bool object, error_code& ec) {
    std::size_t tok = tokens_++;
    // A top-level array stops the parse at once, while a top-level scalar only sets not_object.
    if (depth_ == 0 && !object) return refuse(ec);
    // A container value of the matched key starts at its bracket.
    if (depth_ == 1 && matched_) first_token = tok;
    // Nesting deeper than kMaxNesting makes the whole lookup fail.
    if (depth_ + 1 > kMaxNesting) return refuse(ec);
    ++depth_;
    return true;
  }
  bool close() {
    std::size_t tok = tokens_++;
    --depth_;
    // When depth falls back to 1, the matched member's container has closed, so its closing
    // bracket ends the span.
    if (depth_ == 1 && matched_) done(tok);
    return true;
  }
  bool scalar() {
    std::size_t tok = tokens_++;
    if (depth_ == 0) not_object = true;
    if (depth_ == 1 && matched_) {
      // A scalar value is both its own first and last token.
      first_token = tok;
      done(tok);
    }
    return true;
  }
  void done(std::size_t tok) {
    last_token = tok;
    matched_ = false;
    found_ = true;
  }
  bool refuse(error_code& ec) {
    not_object = true;
    ec = boost::json::error::exception;
    return false;
  }

  std::string_view key_;
  std::string buf_;
  std::size_t depth_ = 0;
  std::size_t tokens_ = 0;
  bool matched_ = false;
  bool found_ = false;  // later members of the same name are ignored
};

}  // namespace

// Returns the raw text of the first top-level member named key, as written, e.g. [2,3] for key b
// of {"a":1,"b":[2,3]}. Returns nullopt for text that does not parse, a non-object, or a missing
// key.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxNesting + 1;
  boost::json::basic_parser<MemberHandler> parser(opt, key);
  error_code ec;
  parser.write_some(false, object_text.data(), object_text.size(), ec);
  const MemberHandler& h = parser.handler();
  if (ec || h.not_object || !h.first_token || !h.last_token) return std::nullopt;
  // The handler's token indices are turned back into bytes: in that example, { "a" 1 "b" come
  // first, so the [ is token 4 and the ] is token 7.
  Span a = locate_token(object_text, *h.first_token);
  Span b = locate_token(object_text, *h.last_token);
  // The span covers only the value, from its first byte to the end of its last token, with no
  // surrounding whitespace or comma.
  return object_text.substr(a.begin, b.end - a.begin);
}

}  // namespace harbolite::json

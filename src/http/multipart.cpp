/*
 * Reads multipart/form-data bodies piece by piece. boundary_from_content_type takes the boundary
 * from the request's Content-Type, and a Reader built with it is given bytes through feed or
 * prepare/commit and told of the body's end by finish. The caller pulls events from next: part
 * (with headers_ filled), data slices, part_end, need_more, done or error. Each step reads buf_
 * from pos_ to end_ and either returns an event or switches state_ for next to run the following
 * step. Data slices view buf_, so the next prepare, which moves and may grow it, ends their life.
 */
#include "core/hex.hpp"
#include "core/text.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"

#include <cstring>
#include <utility>

namespace harbolite::http::multipart {
namespace {

constexpr std::size_t kMaxBoundary = 200;  // RFC 2046 allows 70; leave room for odd clients

bool is_tchar(char c) { return text::is_token_char(static_cast<unsigned char>(c)); }
bool is_ows(char c) { return c == ' ' || c == '\t'; }
// ASCII-only lowering, the same under any locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
using text::iequals;
using text::trim_ows;

struct Param {
  std::string name;  // lower case
  std::string value;
};

// The `; name=value` list after a header's main value. Lenient: a missing
// value is empty, an unterminated quoted string runs to the end. In
// Content-Disposition a backslash escapes nothing: browsers send it as it is
// (and a quote as %22), so C:\a.txt arrives as typed, as the same name does
// through the chunked upload's JSON.
std::vector<Param> parse_params(std::string_view s, bool backslash_escapes) {
  std::vector<Param> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (is_ows(s[i]) || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    Param p;
    for (char c : trim_ows(s.substr(name_start, i - name_start))) p.name += lower(c);
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && is_ows(s[i])) ++i;
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          // With escapes on, a"b written as "a\"b" is read back as a"b; a backslash as the last
          // byte stays as it is.
          if (backslash_escapes && s[i] == '\\' && i + 1 < s.size()) ++i;
          p.value += s[i++];
        }
        if (i < s.size()) ++i;  // closing quote
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        std::size_t v_start = i;
        while (i < s.size() && s[i] != ';') ++i;
        p.value = std::string(trim_ows(s.substr(v_start, i - v_start)));
      }
    }
    // An entry with no name, such as "=v", is dropped.
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  return out;
}

// RFC 5987 ext-value: charset'language'percent-encoded. UTF-8 and ISO-8859-1
// are understood; anything else (or a broken escape) gives none.
std::optional<std::string> decode_ext_value(std::string_view v) {
  // The language between the two quotes is skipped. Example: UTF-8''a%20b decodes to "a b".
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  bool utf8 = iequals(charset, "utf-8");
  if (!utf8 && !iequals(charset, "iso-8859-1")) return std::nullopt;
  std::string_view enc = v.substr(q2 + 1);
  std::string bytes;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      // "%2" at the end fails: both hex digits must be inside the string.
      if (i + 2 >= enc.size()) return std::nullopt;
      int hi = hex_value(enc[i + 1]);
      int lo = hex_value(enc[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      bytes += enc[i];
    }
  }
  if (utf8) return bytes;
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // A Latin-1 byte becomes the UTF-8 form of the same code point: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> boundary_from_content_type(std::string_view content_type) {
  auto invalid = std::unexpected(std::string(kInvalidBoundary));
  auto semi = content_type.find(';');
  // With no ';', substr(0, npos) takes the whole value, which passes here and fails just below.
  if (!iequals(trim_ows(content_type.substr(0, semi)), "multipart/form-data")) return invalid;
  if (semi == std::string_view::npos) return invalid;
  // The first boundary parameter decides; a quoted value is unescaped because backslash escapes
  // are on here.
  for (auto& p : parse_params(content_type.substr(semi + 1), true)) {
    if (p.name != "boundary") continue;
    if (p.value.empty() || p.value.size() > kMaxBoundary) return invalid;
    for (char c : p.value) {
      auto b = static_cast<unsigned char>(c);
      // Control bytes reject the boundary; bytes above 0x7f are let through.
      if (b < 0x20 || b == 0x7F) return invalid;
    }
    return std::move(p.value);
  }
  return invalid;
}

void parse_content_disposition(std::string_view value, PartHeaders& out) {
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return;
  std::optional<std::string> plain, extended;
  // For each name the first entry wins, and for filename* the first one that decodes; a decoded
  // filename* beats a plain filename.
  for (auto& p : parse_params(value.substr(semi + 1), false)) {
    if (p.name == "name") {
      if (!out.name) out.name = std::move(p.value);
    } else if (p.name == "filename") {
      if (!plain) plain = std::move(p.value);
    } else if (p.name == "filename*") {
      if (!extended) extended = decode_ext_value(p.value);
    }
  }
  if (extended) {
    out.file_name = std::move(extended);
  } else if (plain) {
    out.file_name = std::move(plain);
  }
}

std::optional<std::string> part_content_type(std::string_view value) {
  // The trimmed value is kept whole, parameters included, once its head parses; the parameters
  // themselves are not checked.
  if (!parse_media_type(value)) return std::nullopt;
  return std::string(trim_ows(value));
}

// dash_boundary_ matches a boundary at the very start of the body; delimiter_ carries the CRLF
// before it, since that CRLF ends the previous part and is not part data.
Reader::Reader(std::string boundary, Limits limits)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), limits_(limits) {}

// Buffered bytes are dropped, and from now on next returns error again and again.
Reader::Event Reader::fail(std::string_view msg) {
  state_ = State::error;
  error_ = std::string(msg);
  pos_ = end_ = 0;
  return {Kind::error, {}};
}

// A step that returns nothing has moved state_, so the loop runs the next one at once.
Reader::Event Reader::next() {
  for (;;) {
    std::optional<Event> ev;
    switch (state_) {
      case State::preamble: ev = step_preamble(); break;
      case State::after_boundary: ev = step_after_boundary(); break;
      case State::padding: ev = step_padding(); break;
      case State::headers: ev = step_headers(); break;
      case State::data: ev = step_data(); break;
      case State::epilogue: ev = step_epilogue(); break;
      case State::done: return {Kind::done, {}};
      case State::error: return {Kind::error, {}};
    }
    if (ev) return *ev;
  }
}

// Consumed bytes are moved to the front first, then the buffer grows so that n bytes are free
// after end_; the caller writes into the span and calls commit.
std::span<char> Reader::prepare(std::size_t n) {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() < end_ + n) buf_.resize(end_ + n);
  return {buf_.data() + end_, n};
}

// The clamp keeps end_ inside the buffer even if more is committed than was prepared.
void Reader::commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

void Reader::feed(std::string_view bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// After this, a step that would ask for more bytes fails with kErrIncomplete.
void Reader::finish() { finished_ = true; }

// Where, at or after `from`, the buffered tail could be the start of a
// delimiter that the next read completes; end_ when it cannot.
std::size_t Reader::partial_tail(std::size_t from) const {
  // A whole delimiter would already have been found, so only the last delimiter_.size() - 1 bytes
  // can hold a partial one, and it must begin at a CR. With delimiter "\r\n--AB" and a buffer
  // ending in "xx\r\n-", the CR's position is returned.
  std::size_t window = delimiter_.size() - 1;
  std::size_t p = end_ - from > window ? end_ - window : from;
  while (p < end_) {
    const void* cr = std::memchr(buf_.data() + p, '\r', end_ - p);
    if (!cr) return end_;
    p = static_cast<std::size_t>(static_cast<const char*>(cr) - buf_.data());
    std::string_view tail(buf_.data() + p, end_ - p);
    if (std::string_view(delimiter_).starts_with(tail)) return p;
    ++p;
  }
  return end_;
}

std::optional<Reader::Event> Reader::step_preamble() {
  std::string_view v = view();
  if (at_start_) {
    // The first boundary may open the body without a CRLF before it.
    if (v.size() < dash_boundary_.size() && std::string_view(dash_boundary_).starts_with(v)) {
      if (finished_) return fail(kErrIncomplete);
      return Event{Kind::need_more, {}};
    }
    at_start_ = false;
    if (v.starts_with(dash_boundary_)) {
      pos_ += dash_boundary_.size();
      state_ = State::after_boundary;
      return std::nullopt;
    }
  }
  auto i = v.find(delimiter_);
  if (i != std::string_view::npos) {
    pos_ += i + delimiter_.size();
    state_ = State::after_boundary;
    return std::nullopt;
  }
  // Preamble bytes before any possible partial delimiter are thrown away.
  pos_ = partial_tail(pos_);
  if (finished_) return fail(kErrIncomplete);
  return Event{Kind::need_more, {}};
}

std::optional<Reader::Event> Reader::step_after_boundary() {
  std::string_view v = view();
  // "--" marks the closing boundary; a lone '-' cannot be told apart from it yet.
  if (v.empty() || (v.size() == 1 && v[0] == '-')) {
    if (finished_) return fail(kErrIncomplete);
    return Event{Kind::need_more, {}};
  }
  if (v.starts_with("--")) {
    pos_ += 2;
    state_ = State::epilogue;
  } else {
    state_ = State::padding;
  }
  return std::nullopt;
}

std::optional<Reader::Event> Reader::step_padding() {
  while (pos_ < end_ && is_ows(buf_[pos_])) ++pos_;
  std::string_view v = view();
  if (v.empty() || v == "\r") {
    if (finished_) return fail(kErrIncomplete);
    return Event{Kind::need_more, {}};
  }
  // "--ABx\r\n" fails here: only blanks may come between the boundary and its CRLF.
  if (!v.starts_with("\r\n")) return fail(kErrBoundaryLine);
  pos_ += 2;
  headers_ = PartHeaders{};
  state_ = State::headers;
  return std::nullopt;
}

std::optional<Reader::Event> Reader::step_headers() {
  std::string_view v = view();
  std::size_t block_len;  // header lines with their CRLFs, without the blank line
  // A blank line right after the boundary line means a part with no headers.
  if (v.starts_with("\r\n")) {
    block_len = 0;
  } else {
    auto i = v.find("\r\n\r\n");
    if (i == std::string_view::npos) {
      // Without a blank line yet, a block already over the limit fails instead of being buffered
      // further.
      if (v.size() > limits_.max_header_bytes) return fail(kErrHeaderTooLarge);
      if (finished_) return fail(kErrIncomplete);
      return Event{Kind::need_more, {}};
    }
    // block_len keeps the last line's CRLF, so every line that parse_header_block cuts off ends in
    // one.
    block_len = i + 2;
  }
  // The +2 counts the blank line toward the limit.
  if (block_len + 2 > limits_.max_header_bytes) return fail(kErrHeaderTooLarge);
  // parse_header_block has already called fail, so state_ is error.
  if (!parse_header_block(v.substr(0, block_len))) return Event{Kind::error, {}};
  pos_ += block_len + 2;
  state_ = State::data;
  return Event{Kind::part, {}};
}

bool Reader::parse_header_block(std::string_view block) {
  struct Field {
    std::string_view name;
    std::string value;
  };
  std::vector<Field> fields;
  while (!block.empty()) {
    auto eol = block.find("\r\n");  // the block always ends with one
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    // A line cut at the first CRLF may still hold a bare CR or LF, which is refused.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      fail(kErrHeaderLine);
      return false;
    }
    if (!line.empty() && is_ows(line.front())) {
      // An obsolete folded line continues the previous field.
      if (fields.empty()) {
        fail(kErrHeaderLine);
        return false;
      }
      fields.back().value += ' ';
      fields.back().value += trim_ows(line);
      continue;
    }
    // Only fields count toward the limit; folded continuation lines do not.
    if (fields.size() == limits_.max_header_lines) {
      fail(kErrTooManyHeaders);
      return false;
    }
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      fail(kErrHeaderLine);
      return false;
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!is_tchar(c)) {
        fail(kErrHeaderLine);
        return false;
      }
    }
    fields.push_back({name, std::string(trim_ows(line.substr(colon + 1)))});
  }
  bool seen_disposition = false, seen_type = false;
  // Only the first Content-Disposition and the first Content-Type are used; all other fields are
  // ignored.
  for (const auto& f : fields) {
    if (!seen_disposition && iequals(f.name, "content-disposition")) {
      seen_disposition = true;
      parse_content_disposition(f.value, headers_);
    } else if (!seen_type && iequals(f.name, "content-type")) {
      seen_type = true;
      headers_.content_type = part_content_type(f.value);
    }
  }
  return true;
}

std::optional<Reader::Event> Reader::step_data() {
  std::string_view v = view();
  auto i = v.find(delimiter_);
  // With the delimiter at the front, its bytes are consumed and the part ends.
  if (i == 0) {
    pos_ += delimiter_.size();
    state_ = State::after_boundary;
    return Event{Kind::part_end, {}};
  }
  // Bytes before the delimiter go out as one slice; the next call then finds the delimiter at 0.
  if (i != std::string_view::npos) {
    pos_ += i;
    return Event{Kind::data, v.substr(0, i)};
  }
  // Everything before a possible partial delimiter is safe to hand out; the tail stays for the
  // next read.
  std::size_t keep = partial_tail(pos_);
  if (keep > pos_) {
    std::size_t n = keep - pos_;
    pos_ = keep;
    return Event{Kind::data, v.substr(0, n)};
  }
  // When every buffered byte could still begin a delimiter, nothing is given out.
  if (finished_) return fail(kErrIncomplete);
  return Event{Kind::need_more, {}};
}

std::optional<Reader::Event> Reader::step_epilogue() {
  // Whatever follows the closing delimiter is read and dropped, so the whole
  // body is consumed and the connection can be kept.
  pos_ = end_ = 0;
  // The reader stays in the epilogue, discarding input, until finish is called; only then is it
  // done.
  if (!finished_) return Event{Kind::need_more, {}};
  state_ = State::done;
  return std::nullopt;
}

}  // namespace harbolite::http::multipart

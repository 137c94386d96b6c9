/*
 * Issues and verifies HS256 tokens. verify_token splits the token at its last two dots and decodes
 * the header. It reads the header's alg with a SAX handler that keeps only the top-level members
 * it watches. It then checks the HMAC over "header.payload" in constant time before it parses the
 * payload claims. The handler counts every occurrence of a watched key, so repeated claims can be
 * refused. scan_object requires the whole input to be one complete top-level object.
 */
#include "server/tokens.hpp"

#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/crypto.hpp"
#include "server/base64.hpp"

namespace harbolite {

namespace {

// A top-level member's value as far as the token rules care.
struct Member {
  enum Kind { string, int64, uint64, real, boolean, null, object, array } kind = null;
  std::string text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  // A count above 1 marks a repeated key; only the first value is stored.
  int count = 0;  // times the key appeared
};

// SAX handler for a top-level JSON object: records the members named in
// `watch` (all occurrences counted, the first value kept) and ignores the rest.
class MemberScanner {
 public:
  // -1 converts to the largest size_t, so the handler itself sets no size limit.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  struct Watched {
    std::string_view name;
    Member m;
  };
  std::vector<Watched> watch;

  explicit MemberScanner(std::initializer_list<std::string_view> names) {
    for (auto n : names) watch.push_back({n, {}});
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  // depth_ is 0 before the document starts and 1 inside the top-level object. Only that first
  // object opens without being recorded; a nested one is recorded as the kind of its key's value.
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return begin_compound(Member::object, ec);
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    // A top-level array is refused as a syntax error.
    if (depth_ == 0) return fail(ec);
    return begin_compound(Member::array, ec);
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // Key pieces count only at depth 1, so keys of nested objects never match a watched name.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    // Resetting current_ here means the value of an unwatched key is ignored.
    current_ = nullptr;
    // There is no break, so every watch entry with this name gets counted.
    for (auto& w : watch) {
      if (w.name == key_) {
        current_ = &w;
        ++w.m.count;
      }
    }
    key_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // Only the first occurrence of a watched key buffers its string pieces.
    if (depth_ == 1 && current_ && current_->m.count == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (Member* m = take()) {
      m->kind = Member::string;
      m->text = std::move(text_);
      m->text.append(s.data(), s.size());
    }
    // The buffer is cleared whether or not the value was taken, so the next string starts empty.
    text_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (Member* m = take()) {
      m->kind = Member::int64;
      m->i = v;
    }
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (Member* m = take()) {
      m->kind = Member::uint64;
      m->u = v;
    }
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return scalar(Member::real, ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return scalar(Member::boolean, ec); }
  bool on_null(boost::system::error_code& ec) { return scalar(Member::null, ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  const Member& get(std::string_view name) const {
    for (auto& w : watch)
      if (w.name == name) return w.m;
    // Unwatched names get a shared member with count 0 and kind null.
    static const Member none;
    return none;
  }

 private:
  static bool fail(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  // The watched member the value now being read belongs to, if it is the
  // first occurrence of its key (later ones only count).
  Member* take() {
    // Clearing current_ makes sure a key's value is consumed once. Values inside nested
    // containers, at depth 2 or more, never match.
    if (depth_ != 1 || !current_) return nullptr;
    Member* m = current_->m.count == 1 ? &current_->m : nullptr;
    current_ = nullptr;
    return m;
  }
  bool scalar(Member::Kind k, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (Member* m = take()) m->kind = k;
    return true;
  }
  bool begin_compound(Member::Kind k, boost::system::error_code&) {
    // The kind is taken before depth_ grows, so it is stored for the depth-1 key, and the
    // container's own members are then ignored.
    if (Member* m = take()) m->kind = k;
    ++depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string text_;
  Watched* current_ = nullptr;
};

// Strict parse (RFC 8259, UTF-8 checked, no comments or trailing commas, no
// data after the value) of a top-level object.
bool scan_object(std::string_view json, boost::json::basic_parser<MemberScanner>& p) {
  boost::system::error_code ec;
  std::size_t n = p.write_some(false, json.data(), json.size(), ec);
  // The error code, done() and a full byte count must all agree, so a truncated object or bytes
  // after the object fail.
  return !ec && p.done() && n == json.size();
}

std::optional<std::int64_t> as_int64(const Member& m) {
  if (m.kind == Member::int64) return m.i;
  // A uint64 above the int64 maximum, such as 9223372036854775808, gives nullopt.
  if (m.kind == Member::uint64 && m.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(m.u);
  }
  return std::nullopt;
}

std::optional<std::string> hmac_sha256(std::string_view key, std::string_view data) {
  auto mac = crypto::hmac_sha256(key, data);
  if (!mac) return std::nullopt;
  return std::string(crypto::as_text(*mac));
}

}  // namespace

std::expected<std::string, std::string> issue_token(std::string_view secret, std::uint64_t now) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // This keeps iat + kTokenLifetime within int64: now may be at most the int64 maximum minus
  // 604800.
  if (now > kMax - static_cast<std::uint64_t>(kTokenLifetime)) {
    return std::unexpected("encode jwt: issue time out of range");
  }
  auto iat = static_cast<std::int64_t>(now);
  // fmt needs doubled braces to print literal ones. For now = 1000 the claims are
  // {"sub":"guest","exp":605800,"iat":1000}.
  std::string claims = fmt::format(R"({{"sub":"guest","exp":{},"iat":{}}})", iat + kTokenLifetime, iat);
  std::string signing_input = base64::encode(base64::kUrl, R"({"typ":"JWT","alg":"HS256"})");
  signing_input += '.';
  signing_input += base64::encode(base64::kUrl, claims);
  auto mac = hmac_sha256(secret, signing_input);
  if (!mac) return std::unexpected("encode jwt: HMAC-SHA256 failed");
  signing_input += '.';
  signing_input += base64::encode(base64::kUrl, *mac);
  return signing_input;
}

std::expected<Claims, std::string> verify_token(std::string_view secret, std::string_view token, std::uint64_t now) {
  auto last = token.rfind('.');
  // last > 0 keeps last - 1 valid. For "h.p.s", last is 3 and mid is 1, giving header "h", payload
  // "p" and signature "s".
  if (last == std::string_view::npos || last == 0) return std::unexpected("malformed token");
  auto mid = token.rfind('.', last - 1);
  if (mid == std::string_view::npos) return std::unexpected("malformed token");
  auto header_seg = token.substr(0, mid);
  auto payload_seg = token.substr(mid + 1, last - mid - 1);
  auto signature_seg = token.substr(last + 1);

  auto header = base64::decode(base64::kUrl, header_seg);
  if (!header) return std::unexpected("header is not base64url");
  boost::json::basic_parser<MemberScanner> hp(boost::json::parse_options{},
                                              std::initializer_list<std::string_view>{"alg"});
  if (!scan_object(*header, hp)) return std::unexpected("header is not a JSON object");
  const Member& alg = hp.handler().get("alg");
  // alg must occur exactly once and must be the string "HS256".
  if (alg.count != 1 || alg.kind != Member::string || alg.text != "HS256") {
    return std::unexpected("algorithm not accepted");
  }

  auto mac = hmac_sha256(secret, token.substr(0, last));
  // The check compares the base64url text of the computed MAC with the signature segment, so only
  // that exact encoding matches. The payload is not decoded until this check passes.
  if (!mac || !equal_constant_time(base64::encode(base64::kUrl, *mac), signature_seg))
    return std::unexpected("bad signature");

  auto payload = base64::decode(base64::kUrl, payload_seg);
  if (!payload) return std::unexpected("payload is not base64url");
  boost::json::basic_parser<MemberScanner> pp(boost::json::parse_options{},
                                              std::initializer_list<std::string_view>{"sub", "exp", "iat", "aud"});
  if (!scan_object(*payload, pp)) return std::unexpected("payload is not a JSON object");
  const auto& h = pp.handler();
  const Member& sub = h.get("sub");
  const Member& exp = h.get("exp");
  const Member& iat = h.get("iat");
  // Each of sub, exp and iat must occur exactly once.
  if (sub.count != 1 || exp.count != 1 || iat.count != 1) return std::unexpected("claims missing or repeated");
  if (sub.kind != Member::string) return std::unexpected("sub is not a string");
  auto exp_v = as_int64(exp);
  auto iat_v = as_int64(iat);
  if (!exp_v || !iat_v) return std::unexpected("exp/iat are not 64-bit integers");
  if (*exp_v < 0) return std::unexpected("exp is negative");
  // No audience is expected, so a token naming any audience is not for us.
  if (h.get("aud").count != 0) return std::unexpected("aud present");
  constexpr std::int64_t kLeeway = 10;
  // A now beyond the int64 range is clamped, which keeps now_s - kLeeway from overflowing.
  auto now_s = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(now);
  // With now = 1000, an exp of 990 still passes and an exp of 989 has expired. iat is not compared
  // with now.
  if (*exp_v < now_s - kLeeway) return std::unexpected("expired");
  return Claims{sub.text, *exp_v, *iat_v};
}

bool equal_constant_time(std::string_view a, std::string_view b) { return crypto::equal_constant_time(a, b); }

}  // namespace harbolite

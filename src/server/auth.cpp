/*
 * Stores and checks the access password as Argon2 PHC strings, issues and verifies HS256 JWTs for
 * the guest, and takes the bearer token out of a request. hash_password writes an argon2id PHC
 * string with a fresh salt. verify_password parses any stored PHC string within fixed limits and
 * recomputes the hash with the parameters that string names. Tokens are built with an unpadded
 * base64url encoder and HMAC-SHA256. verify_token checks the header, then the signature, and only
 * then the claims, using a strict JSON scanner that counts repeated keys, and secret comparisons
 * go through equal_constant_time.
 */
#include "server/auth.hpp"
#include "core/hex.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include <argon2.h>
#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/utf8.hpp"

namespace harbolite {

namespace {

// ---------------------------------------------------------------- base64

constexpr std::string_view kB64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The standard alphabet with '-' and '_' as its last two values, used for every JWT segment; PHC
// strings use kB64Std.
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Four characters per three bytes and no '=' padding: a tail of one byte gives two characters, of
// two bytes three, so n=5 yields 4+3=7, which the reserve's (5*4+2)/3 = 7 matches exactly.
std::string b64_encode(std::string_view alphabet, const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

int b64_value(std::string_view alphabet, char c) {
  auto pos = alphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Unpadded and canonical only: '=' fill, stray characters, an impossible
// length or non-zero leftover bits all fail, so each byte string has exactly
// one accepted spelling.
std::optional<std::string> b64_decode(std::string_view alphabet, std::string_view s) {
  // One character left over carries only 6 bits, too few for a byte, so lengths 1, 5, 9 and so on
  // can never be canonical; remainders 2 and 3 decode to one and two trailing bytes.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64_value(alphabet, c);
    if (v < 0) return std::nullopt;
    // Only the low bits of acc matter: bits is at most 12 before a byte is taken, so bits pushed
    // out of the 32-bit value belong to bytes already emitted.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The unused low bits of the last character must be zero: "QQ" gives 12 bits, emits 0x41 and
  // leaves 4 zero bits, so it is accepted, while "QR" leaves a set bit and is refused although it
  // would yield the same byte.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string b64url(std::string_view bytes) {
  return b64_encode(kB64Url, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// ---------------------------------------------------------------- UTF-8

// Decodes one scalar value at s[i]; returns its length, 0 when the bytes there
// are not well-formed UTF-8 (overlongs and surrogates included).
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller must pass i < s.size(), since s[i] is read unchecked; only the continuation bytes
  // are bounds-checked below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // Only the second byte gets a narrowed range: E0 needs A0..BF to exclude overlong 3-byte forms,
  // ED stops at 9F to exclude surrogates, F0 needs 90..BF to exclude overlong 4-byte forms, and F4
  // stops at 8F to stay at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0 and C1 (overlong 2-byte leads), F5..FF and stray continuation bytes 80..BF are never
    // valid lead bytes.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  return len;
}

// The code points with the Unicode White_Space property, from tab through the ideographic space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// ---------------------------------------------------------------- Argon2 / PHC

// Limits on what a stored PHC string may ask for. Our own hashes use
// m=19456,t=2,p=1 with 16/32-byte salt/output; these leave ample room for
// stronger settings while keeping one verification from claiming gigabytes or
// running for hours.
constexpr std::uint32_t kMaxMemoryKib = 4u * 1024 * 1024;  // 4 GiB
// m has no lower bound here, so a value too small for Argon2 is left to argon2_ctx, whose failing
// status verify_password turns into false.
constexpr std::uint32_t kMaxPasses = 1u << 16;
constexpr std::uint32_t kMaxLanes = 255;
constexpr std::size_t kMinSalt = 8, kMaxSalt = 64;
constexpr std::size_t kMinOutput = 4, kMaxOutput = 256;
constexpr std::size_t kMaxKeyId = 64, kMaxData = 1024;

// The settings hash_password writes into every new PHC string; verification uses whatever a stored
// string names instead.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kOutputLen = 32;

struct Phc {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_10;  // an absent v= means 1.0
  std::uint32_t m = 0, t = 0, p = 0;
  std::string data;  // associated data
  std::string salt;
  std::string hash;
};

// Always returns at least one piece and never merges separators: an empty input gives one empty
// piece, and "a,,b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

// Plain decimal digits, no sign, no leading zero (except "0").
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
  // Ten digits is the longest a uint32 can have; from_chars then refuses larger values and any
  // sign. "0" is accepted, "019" refused.
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Phc> parse_phc(std::string_view s) {
  if (!s.starts_with('$')) return std::nullopt;
  // fields[0] always exists because split never returns an empty vector.
  // "$argon2id$v=19$m=19456,t=2,p=1$S$H" splits into five fields, so i reaches 2 and exactly three
  // remain.
  auto fields = split(s.substr(1), '$');
  Phc phc;
  std::size_t i = 0;
  if (fields[i] == "argon2id") {
    phc.type = Argon2_id;
  } else if (fields[i] == "argon2i") {
    phc.type = Argon2_i;
  } else if (fields[i] == "argon2d") {
    phc.type = Argon2_d;
  } else {
    return std::nullopt;
  }
  ++i;
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = parse_decimal(fields[i].substr(2));
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
    phc.version = *v;
    ++i;
  }
  // Parameters, salt and hash must all be there: a string without a hash
  // cannot be verified against.
  if (fields.size() - i != 3) return std::nullopt;
  // i never exceeds fields.size(), so the subtraction above cannot wrap. Parameters may come in
  // any order but each name only once, and an entry without '=' fails.
  bool seen_m = false, seen_t = false, seen_p = false, seen_keyid = false, seen_data = false;
  for (auto param : split(fields[i], ',')) {
    auto eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = param.substr(0, eq), value = param.substr(eq + 1);
    if (name == "m" || name == "t" || name == "p") {
      bool& seen = name == "m" ? seen_m : name == "t" ? seen_t : seen_p;
      if (seen) return std::nullopt;
      seen = true;
      auto v = parse_decimal(value);
      if (!v) return std::nullopt;
      (name == "m" ? phc.m : name == "t" ? phc.t : phc.p) = *v;
    } else if (name == "keyid") {
      // Names a secret key we never use; it does not enter the hash.
      if (seen_keyid) return std::nullopt;
      seen_keyid = true;
      auto k = b64_decode(kB64Std, value);
      if (!k || k->size() > kMaxKeyId) return std::nullopt;
    } else if (name == "data") {
      if (seen_data) return std::nullopt;
      seen_data = true;
      auto d = b64_decode(kB64Std, value);
      if (!d || d->size() > kMaxData) return std::nullopt;
      phc.data = std::move(*d);
    } else {
      return std::nullopt;
    }
  }
  if (!seen_m || !seen_t || !seen_p) return std::nullopt;
  if (phc.m > kMaxMemoryKib || phc.t < 1 || phc.t > kMaxPasses || phc.p < 1 || phc.p > kMaxLanes) {
    return std::nullopt;
  }
  auto salt = b64_decode(kB64Std, fields[i + 1]);
  auto hash = b64_decode(kB64Std, fields[i + 2]);
  if (!salt || salt->size() < kMinSalt || salt->size() > kMaxSalt) return std::nullopt;
  if (!hash || hash->size() < kMinOutput || hash->size() > kMaxOutput) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Runs Argon2 into `out` (pre-sized). Returns the library's status code.
int run_argon2(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
               std::string_view password, std::string salt, std::string ad, std::string& out) {
  // Copies of password, salt and associated data let bytes() hand out the non-const pointers
  // argon2_context takes; only the password copy is wiped afterwards.
  std::string pwd(password);
  argon2_context ctx{};
  ctx.out = bytes(out);
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = bytes(pwd);
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = bytes(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.ad = ad.empty() ? nullptr : bytes(ad);
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = 1;  // the caller's task does the work; no extra threads per login
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The length check comes before argon2_ctx runs, so a password too long for the uint32 length
  // set above is refused instead of being hashed truncated.
  int rc = password.size() > std::numeric_limits<std::uint32_t>::max() ? ARGON2_PWD_TOO_LONG
                                                                        : argon2_ctx(&ctx, type);
  OPENSSL_cleanse(pwd.data(), pwd.size());
  return rc;
}

// ---------------------------------------------------------------- strict JSON

// A top-level member's value as far as the token rules care.
struct Member {
  // A key that never appeared keeps count 0 and kind null.
  enum Kind { string, int64, uint64, real, boolean, null, object, array } kind = null;
  std::string text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  int count = 0;  // times the key appeared
};

// SAX handler for a top-level JSON object: records the members named in
// `watch` (all occurrences counted, the first value kept) and ignores the rest.
class MemberScanner {
 public:
  // -1 converted to size_t is its maximum, so none of the parser's size limits stops a document;
  // only the input length bounds it.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  struct Watched {
    std::string_view name;
    Member m;
  };
  // Filled once in the constructor and never resized, so the Watched pointer held in current_
  // stays valid.
  std::vector<Watched> watch;

  explicit MemberScanner(std::initializer_list<std::string_view> names) {
    for (auto n : names) watch.push_back({n, {}});
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  // depth_ 1 is inside the top-level object, where members are read; a nested object or array only
  // sets its member's kind, and its contents are skipped by depth.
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
    // A top-level array, string, number, boolean or null fails the parse, so only an object is
    // accepted as the document.
    if (depth_ == 0) return fail(ec);
    return begin_compound(Member::array, ec);
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }

  // Keys may arrive in parts; they are collected only at depth 1, since deeper keys are never
  // looked at.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    current_ = nullptr;
    // Every watched entry with this name counts the occurrence; current_ stays null for an
    // unwatched key, so its value is ignored.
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
    // Parts are kept only for the first occurrence, and text_ is cleared after each string either
    // way.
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
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
    return scalar(Member::real, ec);
  }
  bool on_bool(bool, boost::system::error_code& ec) { return scalar(Member::boolean, ec); }
  bool on_null(boost::system::error_code& ec) { return scalar(Member::null, ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  const Member& get(std::string_view name) const {
    for (auto& w : watch)
      if (w.name == name) return w.m;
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
    if (depth_ != 1 || !current_) return nullptr;
    // A repeated key still has its count raised in on_key but gets nullptr here, so the value kept
    // is always the first.
    Member* m = current_->m.count == 1 ? &current_->m : nullptr;
    current_ = nullptr;
    return m;
  }
  bool scalar(Member::Kind k, boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (Member* m = take()) m->kind = k;
    return true;
  }
  // The kind is taken before depth_ rises, while take() still sees depth 1.
  bool begin_compound(Member::Kind k, boost::system::error_code&) {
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
  // With more=false the buffer is the whole input, and n == json.size() catches any bytes the
  // parser stopped before.
  std::size_t n = p.write_some(false, json.data(), json.size(), ec);
  return !ec && p.done() && n == json.size();
}

// Accepts either integer kind while it fits in int64; a number written as 1.0 or 1e9 arrives as
// Member::real and is refused.
std::optional<std::int64_t> as_int64(const Member& m) {
  if (m.kind == Member::int64) return m.i;
  if (m.kind == Member::uint64 && m.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(m.u);
  }
  return std::nullopt;
}

std::optional<std::string> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_blank_tab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- passwords

std::expected<std::string, std::string> hash_password(std::string_view password) {
  std::string salt(kSaltLen, '\0');
  if (RAND_bytes(bytes(salt), static_cast<int>(salt.size())) != 1) {
    return std::unexpected("hash: the OS random source failed");
  }
  std::string out(kOutputLen, '\0');
  int rc = run_argon2(Argon2_id, ARGON2_VERSION_13, kMemoryKib, kPasses, kLanes, password, salt, {}, out);
  if (rc != ARGON2_OK) return std::unexpected(std::string("hash: ") + argon2_error_message(rc));
  // The result is this prefix followed by 22 characters of salt, '$' and 43 characters of hash,
  // unpadded standard base64 that parse_phc reads back within its limits.
  std::string phc = fmt::format("$argon2id$v={}$m={},t={},p={}$", ARGON2_VERSION_13, kMemoryKib, kPasses, kLanes);
  phc += b64_encode(kB64Std, bytes(salt), salt.size());
  phc += '$';
  phc += b64_encode(kB64Std, bytes(out), out.size());
  return phc;
}

bool verify_password(std::string_view password, std::string_view phc_text) {
  auto phc = parse_phc(phc_text);
  if (!phc) return false;
  // The output is sized to the stored hash because Argon2's tag depends on its requested length.
  std::string out(phc->hash.size(), '\0');
  int rc = run_argon2(phc->type, phc->version, phc->m, phc->t, phc->p, password, phc->salt, phc->data, out);
  // A parse or Argon2 failure gives false, the same answer as a wrong password.
  if (rc != ARGON2_OK) return false;
  return equal_constant_time(out, phc->hash);
}

std::string random_hex_secret() {
  std::array<unsigned char, 32> raw;
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // No secret means no server; the OS source being broken is not recoverable.
    std::fputs("fatal: OS random source failed\n", stderr);
    std::abort();
  }
  // 32 random bytes become 64 lowercase hex characters, high nibble first; only the raw buffer is
  // wiped, not the returned text.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

// From the front, white-space code points are dropped until the first other or malformed sequence.
std::string_view trim_unicode_space(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    std::size_t n = utf8_decode(s, 0, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  // From the back, step over at most three continuation bytes to a lead byte and drop the sequence
  // only if it decodes to exactly the rest: for "a" C2 A0 the start moves from 2 to 1, U+00A0 of
  // length 2 ends at 3, and it is removed.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = utf8_decode(s, start, cp);
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// A password of white space only counts as none even when password_enabled is set.
bool password_required(const AppConfig& cfg) {
  return cfg.password_enabled && !trim_unicode_space(cfg.password).empty();
}

// ---------------------------------------------------------------- tokens

std::expected<std::string, std::string> issue_token(std::string_view secret, std::uint64_t now) {
  // Refusing any now above INT64_MAX minus kTokenLifetime keeps the signed exp from overflowing.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (now > kMax - static_cast<std::uint64_t>(kTokenLifetime)) {
    return std::unexpected("encode jwt: issue time out of range");
  }
  auto iat = static_cast<std::int64_t>(now);
  // Header and claims are fixed text, so every token has one byte layout and sub is always
  // "guest".
  std::string claims = fmt::format(R"({{"sub":"guest","exp":{},"iat":{}}})", iat + kTokenLifetime, iat);
  std::string signing_input = b64url(R"({"typ":"JWT","alg":"HS256"})");
  signing_input += '.';
  signing_input += b64url(claims);
  // The MAC covers the base64url header, '.', and base64url claims; the token is that text, '.',
  // and the base64url MAC.
  auto mac = hmac_sha256(secret, signing_input);
  if (!mac) return std::unexpected("encode jwt: HMAC-SHA256 failed");
  signing_input += '.';
  signing_input += b64url(*mac);
  return signing_input;
}

std::expected<Claims, std::string> verify_token(std::string_view secret, std::string_view token,
                                                std::uint64_t now) {
  // Segments are found from the right, so a header segment that contains dots fails base64url
  // decoding.
  auto last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::unexpected("malformed token");
  auto mid = token.rfind('.', last - 1);
  if (mid == std::string_view::npos) return std::unexpected("malformed token");
  auto header_seg = token.substr(0, mid);
  auto payload_seg = token.substr(mid + 1, last - mid - 1);
  auto signature_seg = token.substr(last + 1);

  // Only alg is read from the header; it must appear once as the string HS256, and other members,
  // typ included, are not checked.
  auto header = b64_decode(kB64Url, header_seg);
  if (!header) return std::unexpected("header is not base64url");
  boost::json::basic_parser<MemberScanner> hp(boost::json::parse_options{}, std::initializer_list<std::string_view>{"alg"});
  if (!scan_object(*header, hp)) return std::unexpected("header is not a JSON object");
  const Member& alg = hp.handler().get("alg");
  if (alg.count != 1 || alg.kind != Member::string || alg.text != "HS256") {
    return std::unexpected("algorithm not accepted");
  }

  // The signature is checked before the payload is decoded or parsed; comparing the base64url text
  // equals comparing bytes because b64url gives each byte string one spelling.
  auto mac = hmac_sha256(secret, token.substr(0, last));
  if (!mac || !equal_constant_time(b64url(*mac), signature_seg)) return std::unexpected("bad signature");

  auto payload = b64_decode(kB64Url, payload_seg);
  if (!payload) return std::unexpected("payload is not base64url");
  boost::json::basic_parser<MemberScanner> pp(boost::json::parse_options{},
                                              std::initializer_list<std::string_view>{"sub", "exp", "iat", "aud"});
  if (!scan_object(*payload, pp)) return std::unexpected("payload is not a JSON object");
  const auto& h = pp.handler();
  const Member& sub = h.get("sub");
  const Member& exp = h.get("exp");
  const Member& iat = h.get("iat");
  // A repeated claim fails even if both values agree.
  if (sub.count != 1 || exp.count != 1 || iat.count != 1) return std::unexpected("claims missing or repeated");
  if (sub.kind != Member::string) return std::unexpected("sub is not a string");
  auto exp_v = as_int64(exp);
  auto iat_v = as_int64(iat);
  if (!exp_v || !iat_v) return std::unexpected("exp/iat are not 64-bit integers");
  if (*exp_v < 0) return std::unexpected("exp is negative");
  // No audience is expected, so a token naming any audience is not for us.
  if (h.get("aud").count != 0) return std::unexpected("aud present");
  // Ten seconds of leeway: with now 1000, exp 990 passes and exp 989 is expired. A now beyond
  // INT64_MAX is clamped, and iat is returned but never compared with now.
  constexpr std::int64_t kLeeway = 10;
  auto now_s = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(now);
  if (*exp_v < now_s - kLeeway) return std::unexpected("expired");
  return Claims{sub.text, *exp_v, *iat_v};
}

// A length mismatch returns at once; only equal-length contents are compared in constant time, and
// two empty strings are equal without a call.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------- request tokens

std::string percent_decode_token(std::string_view s) {
  // Only %XY pairs are decoded and '+' stays '+'; a '%' without two hex digits after it by
  // hex_value is kept, so "ab%2Ecd" gives "ab.cd" and "a%zz" stays as is.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string request_token(std::optional<std::string_view> authorization, std::string_view target) {
  // A usable Bearer header wins over the query; the scheme is matched case-sensitively with one
  // space, and the rest is trimmed of spaces and tabs.
  if (authorization && visible_ascii_or_tab(*authorization) && authorization->starts_with("Bearer ")) {
    return std::string(trim_blank_tab(authorization->substr(7)));
  }
  // A fragment is not part of the query.
  target = target.substr(0, target.find('#'));
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  // Only the first token= parameter counts: if it decodes to invalid UTF-8 the result is empty and
  // later ones are not tried; "/x?a=1&token=ab%2Ecd#f" gives "ab.cd".
  for (auto piece : split(query, '&')) {
    if (!piece.starts_with("token=")) continue;
    std::string token = percent_decode_token(piece.substr(6));
    if (!utf8::valid(token)) return {};
    return token;
  }
  return {};
}

// The Authorization header only, with no query fallback and no trimming, so extra spaces after
// "Bearer " make it fail. An empty owner_token never matches, and a missing or unusable header
// compares an empty candidate.
bool check_host_token(std::optional<std::string_view> authorization, std::string_view owner_token) {
  std::string_view candidate;
  if (authorization && visible_ascii_or_tab(*authorization) && authorization->starts_with("Bearer ")) {
    candidate = authorization->substr(7);
  }
  return !owner_token.empty() && equal_constant_time(candidate, owner_token);
}

}  // namespace harbolite

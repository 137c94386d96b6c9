/*
 * Hashes and verifies passwords with Argon2 in PHC string form, makes the hex token-signing
 * secret, and decides whether a password is required. hash_password always writes argon2id,
 * version 1.3, with the fixed parameters below and a fresh random salt. verify_password first
 * parses a stored string with parse_phc, which rejects anything outside the bounds below before
 * any hashing work is done. It then reruns Argon2 with the stored type, version, parameters, salt
 * and associated data, and compares the result in constant time. Both paths go through run_argon2,
 * which wipes its copy of the password and gives Argon2 page-mapped memory through callbacks.
 */
#include "server/passwords.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <argon2.h>
#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "platform/crypto.hpp"
#include "platform/platform.hpp"
#include "server/base64.hpp"
#include "server/tokens.hpp"

namespace harbolite {

namespace {

// Limits on what a stored PHC string may ask for. Our own hashes use
// m=19456,t=2,p=1 with 16/32-byte salt/output; these leave ample room for
// stronger settings while keeping one verification from claiming gigabytes or
// running for hours.
constexpr std::uint32_t kMaxMemoryKib = 4u * 1024 * 1024;  // 4 GiB
// Passes and lanes both need at least 1; only memory has no lower bound in parse_phc.
constexpr std::uint32_t kMaxPasses = 1u << 16;
constexpr std::uint32_t kMaxLanes = 255;
// Salt bounds are in decoded bytes, checked after base64 decoding.
constexpr std::size_t kMinSalt = 8, kMaxSalt = 64;
constexpr std::size_t kMinOutput = 4, kMaxOutput = 256;
// keyid and data sizes are also counted in decoded bytes.
constexpr std::size_t kMaxKeyId = 64, kMaxData = 1024;

// The parameters hash_password writes; they must stay within the limits above, or verify_password
// would reject this code's own hashes.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kOutputLen = 32;

struct Phc {
  argon2_type type = Argon2_id;
  // Stays 1.0 unless a v= field follows the type.
  std::uint32_t version = ARGON2_VERSION_10;  // an absent v= means 1.0
  std::uint32_t m = 0, t = 0, p = 0;
  std::string data;  // associated data
  std::string salt;
  std::string hash;
};

// Plain decimal digits, no sign, no leading zero (except "0"), 32 bits.
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
  // "019456" is rejected while "0" is accepted, so each number has only one accepted spelling.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  auto v = text::parse_decimal(s);
  // Values above 2^32-1 are rejected rather than truncated.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<Phc> parse_phc(std::string_view s) {
  if (!s.starts_with('$')) return std::nullopt;
  // "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" splits into five fields: type, version, parameters,
  // salt and hash.
  auto fields = text::split(s.substr(1), '$');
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
  // The version field is optional; only 1.0 and 1.3 are accepted.
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = parse_decimal(fields[i].substr(2));
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
    phc.version = *v;
    ++i;
  }
  // Parameters, salt and hash must all be there: a string without a hash
  // cannot be verified against.
  if (fields.size() - i != 3) return std::nullopt;
  bool seen_m = false, seen_t = false, seen_p = false, seen_keyid = false, seen_data = false;
  // Each parameter is name=value, in any order, each at most once; any unknown name rejects the
  // whole string.
  for (auto param : text::split(fields[i], ',')) {
    auto eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = param.substr(0, eq), value = param.substr(eq + 1);
    if (name == "m" || name == "t" || name == "p") {
      // A reference to the matching flag, so one duplicate check serves all three names.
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
      auto k = base64::decode(base64::kStandard, value);
      // The key id is only decoded and size-checked, then discarded.
      if (!k || k->size() > kMaxKeyId) return std::nullopt;
    } else if (name == "data") {
      if (seen_data) return std::nullopt;
      seen_data = true;
      auto d = base64::decode(base64::kStandard, value);
      if (!d || d->size() > kMaxData) return std::nullopt;
      phc.data = std::move(*d);
    } else {
      return std::nullopt;
    }
  }
  if (!seen_m || !seen_t || !seen_p) return std::nullopt;
  // Memory has only an upper bound here; a value Argon2 itself refuses gives a non-OK status,
  // which verify_password treats as a mismatch.
  if (phc.m > kMaxMemoryKib || phc.t < 1 || phc.t > kMaxPasses || phc.p < 1 || phc.p > kMaxLanes) {
    return std::nullopt;
  }
  auto salt = base64::decode(base64::kStandard, fields[i + 1]);
  auto hash = base64::decode(base64::kStandard, fields[i + 2]);
  // The decoded salt and hash lengths are checked here, so Argon2 never sees sizes outside these
  // bounds.
  if (!salt || salt->size() < kMinSalt || salt->size() > kMaxSalt) return std::nullopt;
  if (!hash || hash->size() < kMinOutput || hash->size() > kMaxOutput) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

// A writable unsigned-char view of the string's buffer, valid only while the string lives and is
// not resized.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Argon2's working memory, from the system's pages rather than malloc (see
// platform::map_work_memory).
int map_argon2_memory(std::uint8_t** memory, std::size_t bytes) {
  // A null mapping becomes Argon2's allocation error, so the hash call fails instead of writing
  // through null.
  void* p = platform::map_work_memory(bytes);
  if (!p) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

// Argon2 passes back the same size it asked for, so the unmap matches the map.
void unmap_argon2_memory(std::uint8_t* memory, std::size_t bytes) { platform::unmap_work_memory(memory, bytes); }

// Runs Argon2 into `out` (pre-sized). Returns the library's status code.
int run_argon2(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
               std::string_view password, std::string salt, std::string ad, std::string& out) {
  // A local copy, so it can be wiped after use; salt and ad are also taken by value so that
  // writable pointers can be handed to the context.
  std::string pwd(password);
  argon2_context ctx{};
  ctx.out = bytes(out);
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = bytes(pwd);
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = bytes(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  // Empty associated data is passed as null with length 0.
  ctx.ad = ad.empty() ? nullptr : bytes(ad);
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = 1;  // the caller's task does the work; no extra threads per login
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = map_argon2_memory;
  ctx.free_cbk = unmap_argon2_memory;
  // Too long a password is refused before Argon2 runs, since pwdlen above was narrowed to 32 bits.
  int rc = password.size() > std::numeric_limits<std::uint32_t>::max() ? ARGON2_PWD_TOO_LONG : argon2_ctx(&ctx, type);
  // Runs on every path, including an Argon2 failure.
  crypto::wipe(pwd);
  return rc;
}

}  // namespace

std::expected<std::string, std::string> hash_password(std::string_view password) {
  std::string salt(kSaltLen, '\0');
  // A failing OS random source yields an error, not a hash with a zero salt.
  if (auto drawn = crypto::random_bytes(crypto::writable_bytes(salt)); !drawn) {
    return std::unexpected("hash: " + drawn.error());
  }
  std::string out(kOutputLen, '\0');
  // The pre-sized 32-byte out sets the output length Argon2 produces.
  int rc = run_argon2(Argon2_id, ARGON2_VERSION_13, kMemoryKib, kPasses, kLanes, password, salt, {}, out);
  if (rc != ARGON2_OK) return std::unexpected(std::string("hash: ") + argon2_error_message(rc));
  // The string records the same constants passed to Argon2 above, so verify_password reruns
  // exactly these settings.
  std::string phc = fmt::format("$argon2id$v={}$m={},t={},p={}$", ARGON2_VERSION_13, kMemoryKib, kPasses, kLanes);
  phc += base64::encode(base64::kStandard, salt);
  phc += '$';
  phc += base64::encode(base64::kStandard, out);
  return phc;
}

bool verify_password(std::string_view password, std::string_view phc_text) {
  auto phc = parse_phc(phc_text);
  if (!phc) return false;
  // Sized to the stored hash, so any accepted output length from 4 to 256 bytes can verify.
  std::string out(phc->hash.size(), '\0');
  int rc = run_argon2(phc->type, phc->version, phc->m, phc->t, phc->p, password, phc->salt, phc->data, out);
  // Any Argon2 error counts as a mismatch rather than being reported.
  if (rc != ARGON2_OK) return false;
  // A constant-time comparison, so the time taken does not depend on how many leading bytes match.
  return equal_constant_time(out, phc->hash);
}

std::string random_hex_secret() {
  std::array<std::uint8_t, 32> raw;
  // The process aborts rather than returning a predictable secret.
  if (!crypto::random_bytes(raw)) {
    // No secret means no server; the OS source being broken is not recoverable.
    std::fputs("fatal: OS random source failed\n", stderr);
    std::abort();
  }
  constexpr std::string_view kHex = kHexLower;
  std::string out;
  out.reserve(64);
  for (unsigned char b : raw) {
    // High nibble first, then low: byte 0xa7 becomes "a7", giving 64 characters for the 32 bytes.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  // Only the raw bytes are wiped; the returned hex string is not.
  crypto::wipe(raw);
  return out;
}

bool password_required(const AppConfig& cfg) {
  // A password that is enabled but blank or whitespace-only counts as not required.
  return cfg.password_enabled && !trim_unicode_space(cfg.password).empty();
}

}  // namespace harbolite

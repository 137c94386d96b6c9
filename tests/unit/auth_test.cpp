/*
 * Tests the server's login pieces: Argon2 password hashing and PHC string verification, the random
 * secret, the rule for when a password is required, how a request's token is read from the header
 * or the query, the host token check, and the login decision with its response and audit row.
 * Verification is checked against strings made by the reference argon2 library. Its parser must
 * therefore agree with that encoder on variants, versions, parameter order and associated data,
 * while still refusing malformed input. The Login fixture hashes one password per suite and
 * compares issued tokens with issue_token for a fixed time.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <argon2.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "server/auth.hpp"
#include "server/login_outcome.hpp"

namespace harbolite {
namespace {

// Encodes in standard-alphabet base64 without padding, the form PHC strings use. Bits gather in
// acc, each full six bits leave as one character, and leftover bits are shifted up to fill a final
// character; one input byte gives two characters and two bytes give three.
std::string b64std(std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out += kA[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kA[(acc << (6 - bits)) & 63];
  return out;
}

// An encoded hash from the reference library's own encoder.
std::string reference_phc(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                          std::string_view pwd, std::string_view salt, std::size_t outlen) {
  // argon2_encodedlen includes room for the terminating NUL, so the string is first sized for the
  // whole buffer.
  std::string encoded(argon2_encodedlen(t, m, p, salt.size(), outlen, type), '\0');
  int rc = argon2_hash(t, m, p, pwd.data(), pwd.size(), salt.data(), salt.size(), nullptr, outlen, encoded.data(),
                       encoded.size(), type, version);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  // Trims the buffer back to the encoder's NUL-terminated text.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

// ------------------------------------------------------------ hashing

TEST(PasswordHash, FreshSaltFixedFormatAndVerifies) {
  // Hashing the same password twice must give different strings, so each call draws its own salt.
  auto a = hash_password("pa ss");
  auto b = hash_password("pa ss");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  for (const auto& h : {*a, *b}) {
    // The layout is fixed: a 31-character prefix, a 22-character unpadded salt (16 bytes), a
    // dollar sign at position 53, and 43 characters of output (32 bytes), 97 characters in all.
    EXPECT_EQ(h.size(), 97u);
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << h;
    EXPECT_EQ(std::count(h.begin(), h.end(), '$'), 5);
    std::string salt = h.substr(31, 22), out = h.substr(54);
    EXPECT_EQ(h[53], '$');
    for (const auto& field : {salt, out}) {
      EXPECT_EQ(field.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                std::string::npos)
          << field;
    }
    EXPECT_TRUE(verify_password("pa ss", h));
    // A doubled inner blank makes a different password.
    EXPECT_FALSE(verify_password("pa  ss", h));
  }
}

TEST(PasswordHash, BlanksAreHashedAsGiven) {
  auto h = hash_password(" secret ");
  ASSERT_TRUE(h);
  EXPECT_TRUE(verify_password(" secret ", *h));
  // Blanks are part of the password and are not trimmed before hashing.
  EXPECT_FALSE(verify_password("secret", *h));
  EXPECT_FALSE(verify_password(" secret", *h));
}

TEST(PasswordHash, VerifiesEveryVariantFromTheReferenceEncoder) {
  struct V {
    argon2_type type;
    std::uint32_t version, t, m, p;
    std::string salt;
    std::size_t outlen;
  };
  // All three argon2 types and both versions must verify, with unusual lane counts and lengths and
  // a 9-byte salt that holds a NUL. So the parameters must come from the string, not from fixed
  // settings.
  const V variants[] = {
      {Argon2_i, ARGON2_VERSION_13, 3, 64, 1, "saltsalt", 32},
      {Argon2_d, ARGON2_VERSION_13, 1, 256, 4, "a longer salt of 24 byte", 24},
      {Argon2_id, ARGON2_VERSION_10, 2, 32, 2, "0123456789abcdef", 64},
      {Argon2_i, ARGON2_VERSION_10, 1, 16, 2, std::string("nul\0salt!", 9), 4},
  };
  for (const auto& v : variants) {
    std::string phc = reference_phc(v.type, v.version, v.t, v.m, v.p, "hunter2", v.salt, v.outlen);
    SCOPED_TRACE(phc);
    EXPECT_TRUE(verify_password("hunter2", phc));
    EXPECT_FALSE(verify_password("hunter3", phc));
    // A trailing blank makes a different password.
    EXPECT_FALSE(verify_password("hunter2 ", phc));
  }
}

TEST(PasswordHash, VersionAndAssociatedData) {
  // Without v= the string means version 1.0, as the reference decoder reads it.
  std::string v10 = reference_phc(Argon2_id, ARGON2_VERSION_10, 2, 32, 1, "pw", "saltsalt", 32);
  // Version 1.0 is written v=16, and the string must still verify with that field removed, so a
  // missing version reads as 1.0.
  std::string bare = v10;
  bare.erase(bare.find("v=16$"), 5);
  EXPECT_TRUE(verify_password("pw", bare)) << bare;
  std::string as13 = v10;
  as13.replace(as13.find("v=16"), 4, "v=19");
  // Relabelling the same hash as v=19 changes the computation, so verification must fail.
  EXPECT_FALSE(verify_password("pw", as13));

  // data= is associated data and enters the hash; keyid= names a key and does not.
  std::string salt = "saltsalt", ad = "context", out(32, '\0'), pwd = "pw";
  // argon2_hash takes no associated data, so the context is filled in by hand to produce an output
  // that depends on ad.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = 32;
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = 2;
  ctx.salt = reinterpret_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = 8;
  ctx.ad = reinterpret_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = 1;
  ctx.m_cost = 16;
  ctx.lanes = 1;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  // The salt and output are appended in unpadded base64, as the PHC layout requires.
  std::string tail = "$" + b64std(salt) + "$" + b64std(out);
  EXPECT_TRUE(
      verify_password("pw", "$argon2id$v=19$m=16,t=1,p=1,keyid=" + b64std("k1") + ",data=" + b64std(ad) + tail));
  // Parameters may come in any order, so they must be read by name.
  EXPECT_TRUE(verify_password("pw", "$argon2id$v=19$p=1,t=1,data=" + b64std(ad) + ",m=16" + tail));
  // Leaving out data, or supplying other data, changes the hash and must fail.
  EXPECT_FALSE(verify_password("pw", "$argon2id$v=19$m=16,t=1,p=1" + tail));
  EXPECT_FALSE(verify_password("pw", "$argon2id$v=19$m=16,t=1,p=1,data=" + b64std("other") + tail));
}

TEST(PasswordHash, UnreadableStoredHashesNeverMatch) {
  std::string good = reference_phc(Argon2_id, ARGON2_VERSION_13, 1, 16, 1, "pw", "saltsalt", 32);
  ASSERT_TRUE(verify_password("pw", good));
  // Splits the string after its first dollar sign into type, version, parameters, salt and hash.
  auto parts = [&] {
    std::vector<std::string> v;
    std::string s = good.substr(1);
    for (std::size_t pos; (pos = s.find('$')) != std::string::npos; s.erase(0, pos + 1)) v.push_back(s.substr(0, pos));
    v.push_back(s);
    return v;
  }();
  ASSERT_EQ(parts.size(), 5u);
  const std::string& salt = parts[3];
  // Pins the salt field of the reference string so the tampered variants below start from known
  // text.
  ASSERT_EQ(salt, "c2FsdHNhbHQ");
  const std::string& hash = parts[4];
  // Rebuilds the string with new parameters; an empty salt or hash argument keeps the good one.
  auto with = [&](std::string params, std::string s = "", std::string h = "") {
    return "$argon2id$v=19$" + params + "$" + (s.empty() ? salt : s) + "$" + (h.empty() ? hash : h);
  };
  // The rebuilt but unchanged string verifies, so each failure below comes from its one change.
  ASSERT_TRUE(verify_password("pw", with("m=16,t=1,p=1")));
  // Each entry changes one thing: an unknown type, a bad version spelling, missing, repeated or
  // unknown parameters, signs or leading zeros, zero or oversized costs, padding, a too-short
  // salt, non-canonical base64, or an output of another length.
  const std::string bad[] = {
      "",
      "plain text",
      "$argon2x$v=19$m=16,t=1,p=1$" + salt + "$" + hash,
      "$scrypt$v=19$m=16,t=1,p=1$" + salt + "$" + hash,
      "$argon2id$v=19$m=16,t=1,p=1$" + salt,        // no hash
      "$argon2id$v=19$m=16,t=1,p=1$" + salt + "$",  // empty hash
      "$argon2id$v=18$m=16,t=1,p=1$" + salt + "$" + hash,
      "$argon2id$v=019$m=16,t=1,p=1$" + salt + "$" + hash,
      good + "$extra",
      with("m=16,t=1"),           // p missing
      with("m=16,t=1,p=1,m=16"),  // repeated
      with("m=16,t=1,p=1,x=1"),   // unknown parameter
      with("m=16,t=1,p=+1"),
      with("m=16,t=1,p=01"),
      with("m=16,t=0,p=1"),
      with("m=16,t=1,p=0"),
      with("m=4294967295,t=1,p=1"),  // 4 TiB: refused before any allocation
      with("m=16,t=4294967295,p=1"),
      with("m=16,t=1,p=4096"),
      with("m=4,t=1,p=1"),  // below the library's minimum
      with("m=16,t=1,p=1", salt + "="),
      with("m=16,t=1,p=1", "", hash + "=="),
      with("m=16,t=1,p=1", "c2FsdA"),                               // 4-byte salt
      with("m=16,t=1,p=1", salt.substr(0, salt.size() - 1) + "R"),  // same bytes, non-zero spare bits
      with("m=16,t=1,p=1", "", hash.substr(0, 40)),                 // shorter output: lengths differ
      with("m=16,t=1,p=1", "", hash + "AA"),
  };
  // Every malformed string must be refused.
  for (const auto& s : bad) EXPECT_FALSE(verify_password("pw", s)) << s;
}

// ------------------------------------------------------------ secret, requirement

TEST(Secret, SixtyFourLowercaseHex) {
  // Two draws must differ, and each must be 64 lowercase hex digits, which is 256 bits.
  auto a = random_hex_secret(), b = random_hex_secret();
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST(PasswordRequired, FlagAndUnicodeBlankness) {
  struct C {
    bool enabled;
    std::string password;
    bool required;
  };
  // A password is required only when the flag is on and something other than Unicode White_Space
  // remains. A zero-width space is not White_Space, so it counts as content.
  const C cases[] = {
      {true, "x", true},
      {true, " x ", true},
      {false, "secret", false},
      {true, "", false},
      {true, " \t\r\n\v\f", false},
      {true, "\u3000\u3000", false},
      {true, "\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u0085", false},
      {true, "\u200b", true},  // zero-width space is not White_Space
      {true, "\u3000a\u3000", true},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    cfg.password_enabled = c.enabled;
    cfg.password = c.password;
    EXPECT_EQ(password_required(cfg), c.required) << c.password;
  }
}

TEST(PasswordRequired, TrimKeepsInnerTextAndStopsAtBrokenUtf8) {
  // Only the ends are trimmed, over both ASCII and Unicode blanks; inner blanks stay.
  EXPECT_EQ(trim_unicode_space("\u3000 a b\t\u2029"), "a b");
  EXPECT_EQ(trim_unicode_space("\u00a0"), "");
  // A cut-off multi-byte sequence is left alone rather than being read as a blank.
  EXPECT_EQ(trim_unicode_space("\xe3\x80"), "\xe3\x80");  // truncated U+3000 is not a blank
  // Trimming stops at an invalid byte but still removes the ASCII blanks around it.
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode_space("\xe4\xb8\xad\u3000"), "\xe4\xb8\xad");
}

// ------------------------------------------------------------ request tokens

TEST(RequestToken, HeaderThenQuery) {
  struct C {
    std::optional<std::string> auth;
    std::string target;
    std::string token;
  };
  // The header is used only when it starts exactly with Bearer and one space and the rest is made
  // of accepted bytes; its trimmed value is then used even when empty. Otherwise the first token=
  // query piece is taken and percent-decoded. In that piece + is kept, bad escapes stay as they
  // are, the result is empty if decoding leaves broken UTF-8, and the value ends at #.
  const C cases[] = {
      {"Bearer abc", "/api/list", "abc"},
      {"Bearer  abc \t", "/api/list?token=q", "abc"},  // trimmed; the header wins
      {"Bearer ", "/api/list?token=q", ""},            // empty, still the header's
      {"Bearer \t", "/api/list?token=q", ""},
      {"bearer abc", "/api/list?token=q", "q"},  // case-sensitive
      {"Bearer\tabc", "/api/list?token=q", "q"},
      {"Basic abc", "/api/list?token=q", "q"},
      {"Bearer ab\x80", "/api/list?token=q", "q"},  // not visible ASCII
      {"Bearer ab\x7f", "/api/list?token=q", "q"},
      {"Bearer a\tb", "/api/list?token=q", "a\tb"},
      {std::nullopt, "/api/list", ""},
      {std::nullopt, "/api/list?", ""},
      {std::nullopt, "/api/list?token=q", "q"},
      {std::nullopt, "/api/list?a=1&token=q", "q"},
      {std::nullopt, "/api/list?tokens=1&xtoken=2&token=q", "q"},
      {std::nullopt, "/api/list?token=&token=q", ""},  // first token= piece wins
      {std::nullopt, "/api/list?token=a%2Bb", "a+b"},
      {std::nullopt, "/api/list?token=a+b", "a+b"},
      {std::nullopt, "/api/list?token=%zz1", "%zz1"},
      {std::nullopt, "/api/list?token=%4g%41", "%4gA"},
      {std::nullopt, "/api/list?token=ab%4", "ab%4"},
      {std::nullopt, "/api/list?token=ab%", "ab%"},
      {std::nullopt, "/api/list?token=%E4%B8%AD", "\xe4\xb8\xad"},
      {std::nullopt, "/api/list?token=%E4%B8", ""},  // decodes to broken UTF-8
      {std::nullopt, "/api/list?token=%FF", ""},
      {std::nullopt, "/api/list?token=%20q%20", " q "},  // not trimmed
      {std::nullopt, "/api/list?token=a=b?c", "a=b?c"},
      {std::nullopt, "/api/list?token=q#frag", "q"},
      {std::nullopt, "/api/list#?token=q", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> auth;
    if (c.auth) auth = *c.auth;
    EXPECT_EQ(request_token(auth, c.target), c.token) << (c.auth ? *c.auth : "<none>") << " " << c.target;
  }
}

TEST(RequestToken, PercentDecoding) {
  // + is not turned into a space, and %00 yields a real NUL byte.
  EXPECT_EQ(text::percent_decode(""), "");
  EXPECT_EQ(text::percent_decode("plain+text"), "plain+text");
  EXPECT_EQ(text::percent_decode("%41%62%2b%2B"), "Ab++");
  // The first % has no hex pair after it, so it stays, and the %41 that follows decodes to A.
  EXPECT_EQ(text::percent_decode("%%41"), "%A");
  EXPECT_EQ(text::percent_decode("%00"), std::string(1, '\0'));
}

TEST(HostGuard, OnlyTheExactHostTokenInTheHeader) {
  const std::string owner = "Ab3_-0123456789abcdefghijklmnopq";
  struct C {
    std::optional<std::string> auth;
    std::string owner;
    bool allowed;
  };
  // Nothing is trimmed here: the header must be exactly Bearer, one space and the owner's token,
  // and an empty owner token never matches.
  const C cases[] = {
      {"Bearer " + owner, owner, true},
      {"Bearer  " + owner, owner, false},  // not trimmed here
      {"Bearer " + owner + " ", owner, false},
      {"bearer " + owner, owner, false},
      {"Bearer " + owner.substr(1), owner, false},
      {"Bearer " + owner + "\x80", owner, false},
      {std::nullopt, owner, false},
      {"Bearer ", "", false},  // an empty host token never matches
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> auth;
    if (c.auth) auth = *c.auth;
    EXPECT_EQ(check_host_token(auth, c.owner), c.allowed) << (c.auth ? *c.auth : "<none>");
  }
  // A valid guest token is no host token.
  const std::string secret(64, 'a');
  // A token correctly issued with a secret is still not the owner's token, so this guest token is
  // refused.
  auto guest = issue_token(secret, 1000);
  ASSERT_TRUE(guest);
  EXPECT_FALSE(check_host_token("Bearer " + *guest, owner));
}

// ------------------------------------------------------------ login decision

class Login : public ::testing::Test {
 protected:
  // Hashed once per suite because each hash_password call is costly; the raw pointer lets the
  // string live across tests.
  static void SetUpTestSuite() { hash_ = new std::string(*hash_password("open sesame")); }
  static void TearDownTestSuite() { delete hash_; }
  static std::string* hash_;
  // Each test gets a fresh random signing secret.
  const std::string secret_ = random_hex_secret();
  // The time is fixed so the expected token can be rebuilt with issue_token.
  static constexpr std::uint64_t kNow = 1'700'000'000;

  void expect_token(const LoginOutcome& r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    ASSERT_TRUE(r.body.starts_with("{\"token\":\"")) << r.body;
    ASSERT_TRUE(r.body.ends_with("\",\"expiresIn\":604800}")) << r.body;
    // The prefix {"token":" has 10 characters and the suffix has 21, which leaves the token
    // between them; expiresIn 604800 is seven days in seconds.
    std::string token = r.body.substr(10, r.body.size() - 10 - 21);
    // The login's token must equal what issue_token gives for the same secret and time.
    EXPECT_EQ(token, *issue_token(secret_, kNow));
    EXPECT_TRUE(verify_token(secret_, token, kNow));
  }
};
std::string* Login::hash_ = nullptr;

TEST_F(Login, NoPasswordRequiredIgnoresThePassword) {
  // When no password is needed, the stored hash, whether absent or present, and the given password
  // are both ignored.
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional(*hash_)}) {
    auto r = evaluate_login(false, stored, secret_, "anything", kNow);
    expect_token(r);
    ASSERT_TRUE(r.audit);
    EXPECT_EQ(r.audit->kind, "login");
    EXPECT_EQ(r.audit->detail, "no-password");
  }
}

TEST_F(Login, RightPassword) {
  auto r = evaluate_login(true, *hash_, secret_, "open sesame", kNow);
  expect_token(r);
  ASSERT_TRUE(r.audit);
  EXPECT_EQ(r.audit->kind, "login");
  EXPECT_EQ(r.audit->detail, "ok");
}

TEST_F(Login, WrongOrUnreadable) {
  // Surrounding blanks, an empty password and an unreadable stored hash all give the same 401
  // response and a login_fail row.
  for (const auto& [stored, pw] : std::vector<std::pair<std::string, std::string>>{
           {*hash_, " open sesame "}, {*hash_, ""}, {"not a phc string", "open sesame"}}) {
    auto r = evaluate_login(true, stored, secret_, pw, kNow);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "密码错误");
    ASSERT_TRUE(r.audit);
    EXPECT_EQ(r.audit->kind, "login_fail");
    EXPECT_EQ(r.audit->detail, "wrong password");
  }
}

TEST_F(Login, NoStoredHash) {
  // A required password with no stored hash is a server error, and no audit row is written.
  auto r = evaluate_login(true, std::nullopt, secret_, "open sesame", kNow);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "密码未初始化");
  EXPECT_FALSE(r.audit);
}

TEST_F(Login, TokenFailureWritesNoRow) {
  for (bool required : {false, true}) {
    // Using UINT64_MAX as the time makes issuing the token fail in either mode. The error is sent
    // in the body and no audit row is written, even for a correct password.
    auto r = evaluate_login(required, *hash_, secret_, "open sesame", UINT64_MAX);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("encode jwt: ")) << r.body;
    EXPECT_FALSE(r.audit);
  }
}

}  // namespace
}  // namespace harbolite

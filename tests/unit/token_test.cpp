/*
 * Tests issuing and checking of HS256 tokens. b64url and hs256 let the tests sign any header and
 * payload text with a correct signature, so a refusal in the table tests comes from verify_token's
 * header, claim or encoding rules and not from the signature. issue_token's output is compared
 * byte for byte with such a forged token. Expiry leeway, altered tokens, padded or non-canonical
 * segments and equal_constant_time are checked separately.
 */
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "server/auth.hpp"

namespace harbolite {
namespace {

constexpr std::string_view kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Fixed issue and check time, so expected tokens and expiry limits are exact numbers.
constexpr std::uint64_t kT = 1'700'000'000;

// Base64url without padding. Each full 3-byte group gives four characters, a leftover single byte
// gives two and a leftover pair gives three, with unused low bits zero. Example: 29 bytes are 9
// groups (36 characters) plus 2 left over (3 characters), 39 in all, which is why the check
// further down finds a remainder of 3 after dividing by 4.
std::string b64url(std::string_view in) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Cast to unsigned char so bytes above 0x7f do not sign-extend into the shifted value.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s : {18, 12, 6, 0}) out += kA[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = byte(i) << 16;
    for (int s : {18, 12}) out += kA[(v >> s) & 63];
  } else if (in.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    for (int s : {18, 12, 6}) out += kA[(v >> s) & 63];
  }
  return out;
}

std::string hs256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned len = 0;
  // HMAC writes the digest length into len, and only those bytes of the EVP_MAX_MD_SIZE buffer are
  // encoded.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac.data(), &len);
  return b64url(std::string(reinterpret_cast<char*>(mac.data()), len));
}

// A token with a correct HS256 signature over whatever header and payload text.
std::string forge(std::string_view header, std::string_view payload, std::string_view key = kSecret) {
  // The signature covers the encoded segments joined by '.', not the raw header and payload text.
  std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + hs256(key, input);
}

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

// By default the payload expires one token lifetime after kT, so it is valid at kT.
std::string claims(std::int64_t exp = kT + kTokenLifetime, std::int64_t iat = kT) {
  return R"({"sub":"guest","exp":)" + std::to_string(exp) + R"(,"iat":)" + std::to_string(iat) + "}";
}

TEST(Token, IssuedTokenHasTheFixedShapeAndVerifies) {
  auto token = issue_token(kSecret, kT);
  // On failure the error text is printed before the dereference below.
  ASSERT_TRUE(token) << token.error();
  std::string payload = R"({"sub":"guest","exp":1700604800,"iat":1700000000})";
  // The key is the 64 hex characters themselves; header and claims are byte-exact.
  EXPECT_EQ(*token, forge(kHeader, payload));

  auto c = verify_token(kSecret, *token, kT);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->sub, "guest");
  EXPECT_EQ(c->exp, static_cast<std::int64_t>(kT) + 604800);
  EXPECT_EQ(c->iat, static_cast<std::int64_t>(kT));
}

TEST(Token, ExpiryHasTenSecondsOfLeeway) {
  auto token = *issue_token(kSecret, kT);
  // The leeway boundary: ten seconds past exp is still accepted, eleven is refused.
  EXPECT_TRUE(verify_token(kSecret, token, kT + 604800 + 10));
  EXPECT_FALSE(verify_token(kSecret, token, kT + 604800 + 11));
}

TEST(Token, OtherSecretOrAlteredTokenIsRefused) {
  auto token = *issue_token(kSecret, kT);
  std::string rotated = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  EXPECT_FALSE(verify_token(rotated, token, kT));

  std::string flipped = token;
  // The last character always changes, to 'B' if it was 'A' and to 'A' otherwise, so the signature
  // no longer matches.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_token(kSecret, flipped, kT));
  // A trailing '=' makes the signature segment padded, which is refused.
  EXPECT_FALSE(verify_token(kSecret, token + "=", kT));
  EXPECT_FALSE(verify_token(kSecret, "", kT));
  // Two segments instead of three.
  EXPECT_FALSE(verify_token(kSecret, "a.b", kT));
  // A '.' inside the header segment leaves a header that is not base64url.
  EXPECT_FALSE(verify_token(kSecret, "x." + token, kT));
}

// One table row; name labels the failing row in the EXPECT message.
struct Case {
  const char* name;
  std::string header;
  std::string payload;
  bool accepted;
};

TEST(Token, ClaimAndHeaderRules) {
  const std::string h(kHeader);
  const Case cases[] = {
      {"plain", h, claims(), true},
      {"alg none", R"({"typ":"JWT","alg":"none"})", claims(), false},
      {"alg HS512", R"({"typ":"JWT","alg":"HS512"})", claims(), false},
      {"alg HS384", R"({"alg":"HS384"})", claims(), false},
      {"alg lower case", R"({"alg":"hs256"})", claims(), false},
      {"alg missing", R"({"typ":"JWT"})", claims(), false},
      {"alg twice", R"({"alg":"HS256","alg":"HS256"})", claims(), false},
      {"alg not a string", R"({"alg":["HS256"]})", claims(), false},
      {"header not an object", R"(["HS256"])", claims(), false},
      {"header with trailing data", h + "x", claims(), false},
      {"header without typ, extra members", R"({"kid":7,"alg":"HS256","x":{"alg":"none"}})", claims(), true},
      {"iat missing", h, R"({"sub":"guest","exp":1700604800})", false},
      {"sub missing", h, R"({"exp":1700604800,"iat":1})", false},
      {"exp missing", h, R"({"sub":"guest","iat":1})", false},
      {"exp a string", h, R"({"sub":"guest","exp":"1700604800","iat":1})", false},
      {"exp a fraction", h, R"({"sub":"guest","exp":1700604800.5,"iat":1})", false},
      {"exp with exponent", h, R"({"sub":"guest","exp":17006048e2,"iat":1})", false},
      {"exp beyond i64", h, R"({"sub":"guest","exp":9223372036854775808,"iat":1})", false},
      {"exp i64 max", h, R"({"sub":"guest","exp":9223372036854775807,"iat":1})", true},
      {"exp negative", h, R"({"sub":"guest","exp":-1,"iat":1})", false},
      {"iat negative", h, R"({"sub":"guest","exp":1700604800,"iat":-5})", true},
      {"iat a string", h, R"({"sub":"guest","exp":1700604800,"iat":"1"})", false},
      {"sub a number", h, R"({"sub":7,"exp":1700604800,"iat":1})", false},
      {"sub null", h, R"({"sub":null,"exp":1700604800,"iat":1})", false},
      {"sub any text", h, R"({"sub":"host","exp":1700604800,"iat":1})", true},
      {"sub escaped key", h, R"({"s\u0075b":"guest","exp":1700604800,"iat":1})", true},
      {"exp twice", h, R"({"sub":"guest","exp":1700604800,"exp":1700604800,"iat":1})", false},
      {"sub twice", h, R"({"sub":"guest","sub":"guest","exp":1700604800,"iat":1})", false},
      {"aud string", h, R"({"sub":"guest","exp":1700604800,"iat":1,"aud":"lan"})", false},
      {"aud list", h, R"({"sub":"guest","exp":1700604800,"iat":1,"aud":["lan"]})", false},
      {"nbf in the future", h, R"({"sub":"guest","exp":1700604800,"iat":1,"nbf":1800000000})", true},
      {"iss", h, R"({"sub":"guest","exp":1700604800,"iat":1,"iss":"elsewhere"})", true},
      {"nested claim names ignored", h, R"({"x":{"exp":"no","aud":"a"},"sub":"g","exp":1700604800,"iat":1})", true},
      {"other member twice", h, R"({"sub":"g","exp":1700604800,"iat":1,"x":1,"x":2})", true},
      {"payload an array", h, R"([{"sub":"guest","exp":1700604800,"iat":1}])", false},
      {"payload with trailing data", h, claims() + "{}", false},
      {"payload with a comment", h, R"({"sub":"g",/*c*/"exp":1700604800,"iat":1})", false},
      {"payload with a trailing comma", h, R"({"sub":"g","exp":1700604800,"iat":1,})", false},
      {"payload not UTF-8", h, "{\"sub\":\"\xff\",\"exp\":1700604800,\"iat\":1}", false},
      {"payload with surrounding blanks", h, " " + claims() + "\n", true},
  };
  // Each row is signed correctly, so accepted reflects only the header and claim rules.
  for (const auto& c : cases) {
    auto r = verify_token(kSecret, forge(c.header, c.payload), kT);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
  }
}

TEST(Token, SegmentsMustBeUnpaddedCanonicalBase64url) {
  std::string header = b64url(kHeader);
  std::string payload = b64url(claims());
  auto signed_token = [](const std::string& h, const std::string& p) {
    return h + "." + p + "." + hs256(kSecret, h + "." + p);
  };
  ASSERT_TRUE(verify_token(kSecret, signed_token(header, payload), kT));

  // Guards that the payload length is not a multiple of 4, so the padding below adds at least one
  // '='.
  ASSERT_NE(payload.size() % 4, 0u);
  // The token is re-signed over the padded text, so only the padding rule can refuse it.
  std::string padded = payload + std::string(4 - payload.size() % 4, '=');
  EXPECT_FALSE(verify_token(kSecret, signed_token(header, padded), kT));
  // Standard-alphabet characters are not base64url.
  std::string std_alpha = payload;
  // A '+' at index 2 is still standard base64 but is outside the base64url alphabet.
  std_alpha[2] = '+';
  EXPECT_FALSE(verify_token(kSecret, signed_token(header, std_alpha), kT));
  // Non-zero leftover bits: the same bytes under a second spelling.
  std::string two = b64url(std::string(kHeader) + "  ");  // 29 bytes: two bits left over
  ASSERT_EQ(two.size() % 4, 3u);
  std::string bent = two;
  // The bent segment differs from the canonical one only in its last character, where the leftover
  // bits sit.
  bent.back() = static_cast<char>(bent.back() + 1);
  // The canonical spelling is accepted, so the refusal below comes from the changed last character
  // alone.
  EXPECT_TRUE(verify_token(kSecret, signed_token(two, payload), kT));
  EXPECT_FALSE(verify_token(kSecret, signed_token(bent, payload), kT));
}

TEST(Token, ConstantTimeEquality) {
  // Empty inputs compare equal.
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  // A length difference is unequal even when one string is a prefix of the other.
  EXPECT_FALSE(equal_constant_time("abc", "abcd"));
  EXPECT_FALSE(equal_constant_time("", "a"));
}

}  // namespace
}  // namespace harbolite

// Built into the Linux unit tests and, unchanged, into the Windows tests: one
// table of known answers for both implementations.
#include "platform/crypto.hpp"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "support/crypto_vectors.hpp"

namespace harbolite {
namespace {

using test_vectors::to_hex;

TEST(CryptoTest, Sha256KnownAnswers) {
  for (const auto& c : test_vectors::kSha256Cases) {
    auto d = crypto::sha256(c.message);
    ASSERT_TRUE(d) << c.label << ": " << d.error();
    EXPECT_EQ(to_hex(*d), c.digest_hex) << c.label;
  }
}

TEST(CryptoTest, HmacSha256KnownAnswers) {
  for (const auto& c : test_vectors::kHmacCases) {
    auto m = crypto::hmac_sha256(c.key, c.message);
    ASSERT_TRUE(m) << c.label << ": " << m.error();
    EXPECT_EQ(to_hex(*m), c.mac_hex) << c.label;
  }
}

TEST(CryptoTest, ConstantTimeCompare) {
  for (const auto& c : test_vectors::kCompareCases) {
    EXPECT_EQ(crypto::equal_constant_time(c.a, c.b), c.equal) << to_hex(c.a) << " vs " << to_hex(c.b);
  }
}

TEST(CryptoTest, RandomBytesFillExactlyTheSpan) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(crypto::random_bytes(a));
  ASSERT_TRUE(crypto::random_bytes(b));
  EXPECT_NE(a, b);

  // Guards on both sides stay untouched; an empty span is no error.
  std::array<std::uint8_t, 80> buf;
  buf.fill(0xee);
  ASSERT_TRUE(crypto::random_bytes(std::span(buf).subspan(8, 64)));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 8, [](auto v) { return v == 0xee; }));
  EXPECT_TRUE(std::all_of(buf.end() - 8, buf.end(), [](auto v) { return v == 0xee; }));
  EXPECT_FALSE(std::all_of(buf.begin() + 8, buf.end() - 8, [](auto v) { return v == 0xee; }));
  EXPECT_TRUE(crypto::random_bytes(crypto::MutableBytes{}));
}

TEST(CryptoTest, WipeZeroes) {
  std::string secret = "hunter2";
  crypto::wipe(secret);
  EXPECT_EQ(secret, std::string(7, '\0'));
}

}  // namespace
}  // namespace harbolite

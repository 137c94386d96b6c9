/*
 * Unit tests for the id, clock and address-text helpers. They check that id_char maps a byte into
 * the 64-character kIdAlphabet, and that random_id builds strings of the asked length from that
 * alphabet and reaches every character. They also check that unix_seconds truncates toward zero
 * and clamps times before the epoch to zero, and that client_ip prints IPv4 and IPv6 addresses in
 * a compressed text form. The tests share no state and can run in any order.
 */
#include "core/address_text.hpp"
#include "core/clock.hpp"
#include "platform/ids.hpp"

#include <set>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace harbolite {
namespace {

TEST(IdsTest, ByteMapsToAlphabetByLowSixBits) {
  // Only the low six bits count, so 64 (binary 1000000) maps like 0 to '_', and 127 and 255 both
  // reduce to 63 and give 'Z'. The table pins the alphabet's order: '_' and '-', then the digits
  // at 2..11, lowercase at 12..37 and uppercase at 38..63.
  const std::pair<int, char> cases[] = {
      {0, '_'},  {1, '-'},  {2, '0'},  {11, '9'}, {12, 'a'},  {37, 'z'},
      {38, 'A'}, {63, 'Z'}, {64, '_'}, {65, '-'}, {127, 'Z'}, {255, 'Z'},
  };
  for (auto [byte, want] : cases) EXPECT_EQ(id_char(static_cast<std::uint8_t>(byte)), want) << byte;
  EXPECT_EQ(kIdAlphabet.size(), 64u);
}

TEST(IdsTest, RandomIdHasLengthAndAlphabet) {
  for (std::size_t len : {0u, 6u, 12u, 16u, 32u, 200u}) {
    std::string id = random_id(len);
    ASSERT_EQ(id.size(), len);
    for (char c : id) EXPECT_NE(kIdAlphabet.find(c), std::string_view::npos) << id;
  }
  // Two 32-character ids agree only by a chance of one in 64^32, so any equality here is treated
  // as a fault in the generator.
  EXPECT_NE(random_id(32), random_id(32));
}

TEST(IdsTest, RandomIdUsesWholeAlphabet) {
  // 64 * 200 draws: every character should turn up; a wrong mapping (for
  // instance a modulo of a smaller set) leaves some out.
  std::set<char> seen;
  for (char c : random_id(64 * 200)) seen.insert(c);
  EXPECT_EQ(seen.size(), 64u);
}

TEST(IdsTest, UnixSecondsTruncatesAndClampsBeforeEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // The result is unsigned, so a time one second before the epoch must clamp to 0 rather than wrap
  // to a huge value.
  EXPECT_EQ(unix_seconds(epoch - seconds(1)), 0u);
  EXPECT_EQ(unix_seconds(epoch - milliseconds(500)), 0u);
  EXPECT_EQ(unix_seconds(epoch), 0u);
  // 1999 ms gives 1, not 2: whole seconds are truncated, not rounded.
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds(epoch + seconds(1700000000) + milliseconds(999)), 1700000000u);
  auto now = unix_now();
  // unix_now reads the live clock, so it can only be checked against a lower bound.
  EXPECT_GT(now, 1700000000u);
}

TEST(IdsTest, ClientIpText) {
  // Expected texts follow one rule: the longest run of two or more zero groups becomes "::", the
  // first run wins a tie, and a lone zero group stays "0". For example, "1:0:0:2:0:0:0:3" has runs
  // of two and three zeros, so the three-zero run is dropped to give "1:0:0:2::3". Only the
  // ::ffff: prefix gets a dotted IPv4 tail, and hex is printed in lowercase.
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      {"fe80::1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"::ffff:10.0.0.7", "::ffff:10.0.0.7"},
      {"::ffff:0:1", "::ffff:0.0.0.1"},  // still IPv4-mapped
      {"::1", "::1"},
      {"::", "::"},
      {"::1:2", "::1:2"},          // inet_ntop writes ::0.1.0.2
      {"::102:304", "::102:304"},  // IPv4-compatible is not special
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longer run wins
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(client_ip(boost::asio::ip::make_address(in)), want) << in;
}

TEST(IdsTest, ClientIpDropsScope) {
  boost::asio::ip::address_v6 a = boost::asio::ip::make_address_v6("fe80::1");
  // Scope 7 is set so the test can check that client_ip prints no "%7" suffix.
  a.scope_id(7);
  EXPECT_EQ(client_ip(a), "fe80::1");
}

}  // namespace
}  // namespace harbolite

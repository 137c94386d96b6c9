/*
 * Tests that decode_app_config turns parsed JSON into an AppConfig and that encode_server_status
 * writes a fixed JSON text. kFull and full_config are a matching text and struct that anchor the
 * cases. `with` builds variants of kFull by replacing or dropping one key, and decode_both parses
 * a text before handing it to the decoder. The cases check key order, unknown keys, defaults and
 * range limits, the exact error texts, the positional array form and non-record values.
 */
#include "server/config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace harbolite {
namespace {

// Each key here matches a field set in full_config, so decoding it must compare equal to that
// struct. The password keeps its surrounding spaces, which shows the decoder does not trim.
constexpr std::string_view kFull =
    R"({"autoStart":true,"uploadDir":"/home/u/Share","port":8080,"passwordEnabled":true,)"
    R"("password":" pw ","httpsEnabled":false,"bindIpv6":true,"diskMinFreeMb":1024})";

AppConfig full_config() {
  AppConfig c;
  c.auto_start = true;
  c.upload_dir = "/home/u/Share";
  c.port = 8080;
  c.password_enabled = true;
  c.password = " pw ";
  c.https_enabled = false;
  c.bind_ipv6 = true;
  c.disk_min_free_mb = 1024;
  return c;
}

// The argument as the bridge and the headless host deliver it: parsed.
std::expected<AppConfig, std::string> decode_both(std::string_view text) {
  // boost::json::parse throws on malformed text. Every input in this file is well-formed JSON, so
  // only decoder failures reach the returned value.
  return decode_app_config(boost::json::parse(text));
}

// The full object with one key's value replaced (or the key dropped when `value` is empty).
std::string with(std::string_view key, std::string_view value) {
  // Erasing the key before it is re-added means the result never holds the key twice.
  auto obj = boost::json::parse(kFull).as_object();
  obj.erase(key);
  std::string out = boost::json::serialize(obj);
  if (value.empty()) return out;
  // Drops the serialized object's closing brace so the new pair can be appended; for example,
  // with("port","1") gives kFull without port, followed by ,"port":1}. The object keeps seven
  // other keys, so the leading comma always follows an earlier entry.
  out.pop_back();
  return out + ",\"" + std::string(key) + "\":" + std::string(value) + "}";
}

// The second text shows that key order does not matter and that unknown keys are ignored,
// including "AutoStart" with a non-boolean value, so key matching is case-sensitive.
TEST(AppConfigTest, FullObjectInAnyKeyOrder) {
  auto c = decode_both(kFull);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, full_config());

  auto reordered = decode_both(
      R"({"diskMinFreeMb":1024,"bindIpv6":true,"password":" pw ","port":8080,"httpsEnabled":false,)"
      R"("uploadDir":"/home/u/Share","passwordEnabled":true,"autoStart":true,"theme":"dark","AutoStart":1})");
  ASSERT_TRUE(reordered.has_value()) << reordered.error();
  EXPECT_EQ(*reordered, full_config());
}

TEST(AppConfigTest, Defaults) {
  // Only diskMinFreeMb may be absent, and then it defaults to 500. An explicit 0 is kept as 0, so
  // absent and zero are different.
  auto c = decode_both(with("diskMinFreeMb", ""));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->disk_min_free_mb, 500u);

  c = decode_both(with("diskMinFreeMb", "0"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->disk_min_free_mb, 0u);

  // An empty upload directory is kept as it is, not replaced with a default.
  c = decode_both(with("uploadDir", R"("")"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->upload_dir, "");

  // Both ends of the u16 range decode; 65536 is rejected in FieldErrors.
  for (std::string_view port : {"0", "65535"}) {
    c = decode_both(with("port", port));
    ASSERT_TRUE(c.has_value()) << port;
    EXPECT_EQ(c->port, std::stoi(std::string(port)));
  }
  // The largest u64, 18446744073709551615, survives decoding without loss.
  c = decode_both(with("diskMinFreeMb", "18446744073709551615"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->disk_min_free_mb, UINT64_MAX);
}

TEST(AppConfigTest, FieldErrors) {
  // Each error text names either a wrong JSON kind ("invalid type") or an integer outside the
  // range ("invalid value"). Floats are rejected even when integral, and they are shown
  // re-rendered, so 8e3 reports 8000.0. A missing-field error names the first required field
  // absent in the decoder's order, which is why "autostart" in lower case still reports autoStart.
  const std::pair<std::string, std::string_view> cases[] = {
      {with("diskMinFreeMb", "null"), "invalid type: null, expected u64"},
      {with("diskMinFreeMb", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("diskMinFreeMb", "1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with("port", "65536"), "invalid value: integer `65536`, expected u16"},
      {with("port", "-1"), "invalid value: integer `-1`, expected u16"},
      {with("port", "8080.0"), "invalid type: floating point `8080.0`, expected u16"},
      {with("port", "8e3"), "invalid type: floating point `8000.0`, expected u16"},
      {with("port", R"("8080")"), R"(invalid type: string "8080", expected u16)"},
      {with("port", "null"), "invalid type: null, expected u16"},
      {with("autoStart", "1"), "invalid type: integer `1`, expected a boolean"},
      {with("autoStart", R"("true")"), R"(invalid type: string "true", expected a boolean)"},
      {with("bindIpv6", "null"), "invalid type: null, expected a boolean"},
      {with("uploadDir", "[]"), "invalid type: sequence, expected a string"},
      {with("password", "{}"), "invalid type: map, expected a string"},
      {with("password", "false"), "invalid type: boolean `false`, expected a string"},
      {with("port", ""), "missing field `port`"},
      {R"({"uploadDir":"x","passwordEnabled":true})", "missing field `autoStart`"},
      {R"({"autostart":true,"uploadDir":"","port":1,"passwordEnabled":false,"password":"",)"
       R"("httpsEnabled":false,"bindIpv6":false})",
       "missing field `autoStart`"},
      // The first failing entry ends decoding, whatever follows.
      {R"({"port":"x","autoStart":5})", R"(invalid type: string "x", expected u16)"},
  };
  // ASSERT_FALSE stops the case before error() could be read from a successful result.
  for (const auto& [text, want] : cases) {
    auto c = decode_both(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_EQ(c.error(), want) << text;
  }
}

// The array form is positional in field order: seven elements fill the required fields, and an
// eighth, optional, sets diskMinFreeMb, which otherwise defaults to 500.
TEST(AppConfigTest, ArrayForm) {
  const std::string seven = R"([true,"/up",8080,false,"",false,false)";
  auto c = decode_both(seven + "]");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->upload_dir, "/up");
  EXPECT_EQ(c->disk_min_free_mb, 500u);

  c = decode_both(seven + ",7]");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->disk_min_free_mb, 7u);

  // Too few elements, including zero, are reported against 8 elements; more than eight give the
  // actual count, for example "invalid length 9". The [1] and -5 cases show that a bad element is
  // reported before any length error.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"([true,"/up",8080,false,"",false])", "invalid length 6, expected struct AppConfig with 8 elements"},
      {"[]", "invalid length 0, expected struct AppConfig with 8 elements"},
      {seven + ",7,8]", "invalid length 9, expected fewer elements in array"},
      {seven + ",7,8,9,10]", "invalid length 11, expected fewer elements in array"},
      // Elements are decoded before the length is judged.
      {R"([1])", "invalid type: integer `1`, expected a boolean"},
      {R"([true,"/up",8080,false,"",false,false,-5,9])", "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& [text, want] : cases) {
    auto e = decode_both(text);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error(), want) << text;
  }
}

// Any JSON value that is neither an object nor an array is rejected with its kind named; numbers
// and booleans are also shown by value.
TEST(AppConfigTest, OtherValuesAreNoRecord) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct AppConfig)"},
      {"null", "invalid type: null, expected struct AppConfig"},
      {"5", "invalid type: integer `5`, expected struct AppConfig"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct AppConfig"},
      {"false", "invalid type: boolean `false`, expected struct AppConfig"},
  };
  for (auto [text, want] : cases) {
    auto c = decode_both(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_EQ(c.error(), want) << text;
  }
}

// Keys come out in the fixed order running, port, bindIpv6, ownerToken, startedAt. A default
// ServerStatus encodes false, zeros and an empty token. The aggregate initializer on the next case
// fills members in that same order.
TEST(ServerStatusTest, EncodesAllKeysInOrder) {
  EXPECT_EQ(encode_server_status(ServerStatus{}),
            R"({"running":false,"port":0,"bindIpv6":false,"ownerToken":"","startedAt":0})");
  ServerStatus s{true, 65535, true, "abcdefghijklmnopqrstuvwxyz_-0123", 1700000000};
  EXPECT_EQ(encode_server_status(s),
            R"({"running":true,"port":65535,"bindIpv6":true,"ownerToken":"abcdefghijklmnopqrstuvwxyz_-0123",)"
            R"("startedAt":1700000000})");
}

}  // namespace
}  // namespace harbolite

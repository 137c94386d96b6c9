/*
 * Tests for decoding JSON request bodies into three records (post text, login, init upload), for
 * the Content-Type check, and for two message-text helpers in core/json. Each decoder returns a
 * std::expected holding either the record or a Refusal. A syntax error gives status 400, and its
 * message carries the kSyntax prefix and ends with a position. A body that parses but does not fit
 * the record gives status 422, with the kData prefix and an exact message. A record can come as an
 * object keyed by field name or as an array of its fields in order. The refusal tests share
 * expect_refusal, which checks both kinds of error.
 */
#include "http/json_body.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace harbolite::http {
namespace {

constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

// One expected refusal: the body given to the decoder, the status it must produce, and the tail of
// the message.
struct Refused {
  std::string_view body;
  unsigned status;
  // Without the prefix, which follows from the status. A syntax error's
  // wording is the JSON parser's own: only its position is given there.
  std::string_view message;
};

// For status 400 it checks only the prefix, the position suffix and that some parser wording lies
// between them, because the syntax wording is not fixed. For any other status the whole message
// must equal kData followed by c.message. The ASSERT inside leaves only this helper, so a failed
// row does not stop the calling loop.
template <class Record>
void expect_refusal(const std::expected<Record, Refusal>& r, const Refused& c) {
  ASSERT_FALSE(r.has_value()) << c.body;
  EXPECT_EQ(r.error().status, c.status) << c.body;
  if (c.status == 400) {
    EXPECT_TRUE(r.error().message.starts_with(kSyntax)) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(c.message)) << c.body << ": " << r.error().message;
    EXPECT_GT(r.error().message.size(), kSyntax.size() + c.message.size()) << r.error().message;  // some wording
    return;
  }
  EXPECT_EQ(r.error().message, std::string(kData) + std::string(c.message)) << c.body;
}

// Surrounding whitespace and unknown keys are skipped, whatever their values. Key matching is
// case-sensitive, so "Content" is just another unknown key. Anything after the first complete
// value is ignored. An out-of-range number such as 1e400 passes while it is only skipped, but as
// the content value it is a syntax error (see the refusal tests below).
TEST(JsonBodyTest, PostTextAccepted) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"content":"hi"})", "hi"},
      {R"(  {"content" : "hi" }  )", "hi"},
      {R"({"extra":[1,{"a":null,"b":[true,false]}],"content":"hi","more":1e400})", "hi"},
      {R"(["hi"])", "hi"},
      {R"({"cont\u0065nt":"hi"})", "hi"},  // keys compare after unescaping
      {R"({"content":"a\"b\\c\n\u00e9\ud83d\ude00"})", "a\"b\\c\né😀"},
      {"{\"content\":\"照片\"}", "照片"},
      {R"({"content":""})", ""},
      {R"({"content":"first"} {"content":"second")", "first"},  // the first value wins
      {R"({"content":"x"}garbage)", "x"},
      {R"({"Content":"no","content":"yes"})", "yes"},
  };
  for (auto [body, want] : cases) {
    auto r = decode_post_text_body(body);
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error().message;
    EXPECT_EQ(r->content, want) << body;
  }
  auto nul = decode_post_text_body(R"({"content":"a\u0000b"})");
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->content, std::string("a\0b", 3));
}

// Each column is the 1-based position of the last byte consumed. In {"content": 5} the 5 sits at
// byte 13. For {} the missing field is found at the closing brace, column 2. A duplicate key is
// caught at the second key's closing quote (byte 24), before its value is read. Floats are shown
// in shortest form ("2.50" becomes 2.5) and strings in debug-quoted form.
TEST(JsonBodyTest, PostTextRefusedAsData) {
  const Refused cases[] = {
      {"{}", 422, "missing field `content` at line 1 column 2"},
      {"{\n}", 422, "missing field `content` at line 2 column 1"},
      {R"({"Content":"x"})", 422, "missing field `content` at line 1 column 15"},
      {R"({"content":"a","content":"b"})", 422, "duplicate field `content` at line 1 column 24"},
      {R"({"content": 5})", 422, "content: invalid type: integer `5`, expected a string at line 1 column 13"},
      {"{\n  \"content\": 5\n}", 422, "content: invalid type: integer `5`, expected a string at line 2 column 14"},
      {R"({"content":-7})", 422, "content: invalid type: integer `-7`, expected a string at line 1 column 13"},
      {R"({"content":2.50})", 422,
       "content: invalid type: floating point `2.5`, expected a string at line 1 column 15"},
      {R"({"content":true})", 422, "content: invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"content":null})", 422, "content: invalid type: null, expected a string at line 1 column 15"},
      // Containers are refused on sight, before they are read.
      {R"({"content":[1,2)", 422, "content: invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"content":{"a")", 422, "content: invalid type: map, expected a string at line 1 column 11"},
      // A data error comes before a syntax error further on.
      {R"({"content":5,,,)", 422, "content: invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"("x")", 422, R"(invalid type: string "x", expected struct PostTextBody at line 1 column 3)"},
      {R"("a\"b\n")", 422, R"(invalid type: string "a\"b\n", expected struct PostTextBody at line 1 column 8)"},
      {"5", 422, "invalid type: integer `5`, expected struct PostTextBody at line 1 column 1"},
      {"  null", 422, "invalid type: null, expected struct PostTextBody at line 1 column 6"},
      {"[]", 422, "invalid length 0, expected struct PostTextBody with 1 element at line 1 column 2"},
      {"[5]", 422, "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) expect_refusal(decode_post_text_body(c.body), c);
}

// Each column is the last byte read before the failure, and 0 when nothing was read. In the array
// form, the record's single element must be followed by "]". So in ["a","b"] the parser stops at
// the opening quote of "b", which is byte 6.
TEST(JsonBodyTest, PostTextRefusedAsSyntax) {
  const Refused cases[] = {
      {"", 400, "at line 1 column 0"},
      {"   ", 400, "at line 1 column 3"},
      {"{", 400, "at line 1 column 1"},
      {R"({"content":"ab)", 400, "at line 1 column 14"},
      {R"({"content":"ab")", 400, "at line 1 column 15"},
      {R"({"content":)", 400, "at line 1 column 11"},
      {R"({"content")", 400, "at line 1 column 10"},
      {"[", 400, "at line 1 column 1"},
      {R"(["a")", 400, "at line 1 column 4"},
      {R"(["a","b"])", 400, "at line 1 column 6"},
      {R"(["a",{"x":1}])", 400, "at line 1 column 6"},
      {R"(["a",oops])", 400, "at line 1 column 6"},
      {R"(["a",])", 400, "at line 1 column 6"},
      {R"(["a" "b"])", 400, "at line 1 column 6"},
      {R"({"content":"a",})", 400, "at line 1 column 16"},
      {R"({"content" "a"})", 400, "at line 1 column 12"},
      {R"({"content":"a" "b"})", 400, "at line 1 column 16"},
      {R"({content:1})", 400, "at line 1 column 2"},
      {R"({"content":tru})", 400, "at line 1 column 12"},
      {R"({"content":nul)", 400, "at line 1 column 14"},
      {R"({"content":-})", 400, "at line 1 column 13"},
      {R"({"content":01})", 400, "at line 1 column 13"},
      {R"({"content":1.})", 400, "at line 1 column 14"},
      {R"({"content":1.)", 400, "at line 1 column 13"},
      {R"({"content":1e400})", 400, "at line 1 column 16"},
      {R"({"content":x})", 400, "at line 1 column 12"},
      {"{\"content\":\"a\x01\"}", 400, "at line 1 column 14"},
      {R"({"content":"\q"})", 400, "at line 1 column 14"},
      {R"({"content":"\u12G4"})", 400, "at line 1 column 17"},
      {R"({"content":"\ud800"})", 400, "at line 1 column 19"},
      {R"({"content":"\udc00"})", 400, "at line 1 column 19"},
      {"{\"content\":\"\xff\"}", 400, "at line 1 column 13"},
      // Values of unknown keys are skipped, but they must still be JSON.
      {R"({"x":[1,],"content":"a"})", 400, "at line 1 column 9"},
      {R"({"x":{"a":1,},"content":"a"})", 400, "at line 1 column 13"},
      {R"({"x":[1 2],"content":"a"})", 400, "at line 1 column 9"},
      {R"({"x":{"a" 1}})", 400, "at line 1 column 11"},
      {R"({"x":-})", 400, "at line 1 column 7"},
  };
  for (const auto& c : cases) expect_refusal(decode_post_text_body(c.body), c);
}

// The depth limit counts the record's own object or array as one level, and at most 128 levels are
// accepted.
TEST(JsonBodyTest, NestingLimitCountsTheRecord) {
  auto nested = [](std::size_t levels) {
    // The record's object is level 1; the skipped value adds levels-1 more.
    return R"({"content":"a","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto ok = decode_post_text_body(nested(128));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->content, "a");

  // The 129th opening bracket is refused where it stands: after the 19-byte
  // prefix and 127 accepted brackets.
  expect_refusal(decode_post_text_body(nested(129)), {"", 400, "at line 1 column 147"});
  // In array form the outer "[" is the record, and the second "[" is the content value. That value
  // is a container, so it is refused as data at column 1, long before the depth limit applies.
  expect_refusal(decode_post_text_body(std::string(129, '[')),
                 {"", 422, "[0]: invalid type: sequence, expected a string at line 1 column 1"});
}

// The same object and array forms, and the same error rules, apply to the login record, which has
// one field, password.
TEST(JsonBodyTest, LoginBody) {
  auto ok = decode_login_body(R"({"password":"s3cret"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->password, "s3cret");
  auto arr = decode_login_body(R"(["pw"])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->password, "pw");

  auto missing = decode_login_body(R"({"pass":"x"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 422u);
  // Column 12 is the closing brace of the 12-byte body, where the missing field is noticed.
  EXPECT_EQ(missing.error().message, std::string(kData) + "missing field `password` at line 1 column 12");

  auto wrong = decode_login_body("[]");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message,
            std::string(kData) + "invalid length 0, expected struct LoginBody with 1 element at line 1 column 2");
  auto scalar = decode_login_body("true");
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().message,
            std::string(kData) + "invalid type: boolean `true`, expected struct LoginBody at line 1 column 4");
}

TEST(JsonBodyTest, InitUploadAccepted) {
  // size defaults to 5, so most rows need not give it. name is always expected to be "a.txt".
  struct Case {
    std::string_view body;
    std::optional<std::string> mime;
    std::optional<std::uint64_t> chunk;
    std::uint64_t size = 5;
  };
  // An explicit null decodes like an absent field, while "mime":"" gives a present but empty
  // string. An unknown key such as lastModified is skipped. The array order is name, size, mime,
  // chunkSize, and trailing optional elements may be left out.
  const Case cases[] = {
      {R"({"name":"a.txt","size":5})", std::nullopt, std::nullopt},
      {R"({"name":"a.txt","size":5,"mime":null,"chunkSize":null})", std::nullopt, std::nullopt},
      {R"({"size":5,"chunkSize":1048576,"mime":"","name":"a.txt"})", "", 1048576},
      {R"({"name":"a.txt","size":5,"mime":"text/plain","lastModified":123})", "text/plain", std::nullopt},
      {R"({"name":"a.txt","size":0})", std::nullopt, std::nullopt, 0},
      {R"({"name":"a.txt","size":18446744073709551615})", std::nullopt, std::nullopt, UINT64_MAX},
      {R"(["a.txt",5])", std::nullopt, std::nullopt},
      {R"(["a.txt",5,"image/png"])", "image/png", std::nullopt},
      {R"(["a.txt",5,null,64])", std::nullopt, 64},
  };
  for (const auto& c : cases) {
    auto r = decode_init_upload_body(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->name, "a.txt");
    EXPECT_EQ(r->size, c.size) << c.body;
    EXPECT_EQ(r->mime, c.mime) << c.body;
    EXPECT_EQ(r->chunk_size, c.chunk) << c.body;
  }
}

// A number with a fraction or an exponent, or -0, is typed as floating point even when its value
// is whole, as with 1e2 and 100.0. An integer above the u64 maximum also becomes a float, while a
// negative integer is an "invalid value". A trailing comma or a fifth array element is a syntax
// error at that position.
TEST(JsonBodyTest, InitUploadRefused) {
  const Refused cases[] = {
      {R"({"name":"a"})", 422, "missing field `size` at line 1 column 12"},
      {R"({"size":1})", 422, "missing field `name` at line 1 column 10"},
      {R"({"name":"a","size":"5"})", 422, R"(size: invalid type: string "5", expected u64 at line 1 column 22)"},
      {R"({"name":"a","size":-1})", 422, "size: invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"a","size":1.5})", 422, "size: invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"name":"a","size":1e2})", 422,
       "size: invalid type: floating point `100.0`, expected u64 at line 1 column 22"},
      {R"({"name":"a","size":-0})", 422, "size: invalid type: floating point `-0.0`, expected u64 at line 1 column 21"},
      {R"({"name":"a","size":18446744073709551616})", 422,
       "size: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 39"},
      {R"({"name":"a","size":-9223372036854775808})", 422,
       "size: invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 39"},
      {R"({"name":"a","size":true})", 422, "size: invalid type: boolean `true`, expected u64 at line 1 column 23"},
      {R"({"name":"a","size":null})", 422, "size: invalid type: null, expected u64 at line 1 column 23"},
      {R"({"name":"a","size":1,"mime":5})", 422,
       "mime: invalid type: integer `5`, expected a string at line 1 column 29"},
      {R"({"name":"a","size":1,"chunkSize":"x"})", 422,
       R"(chunkSize: invalid type: string "x", expected u64 at line 1 column 36)"},
      {R"({"name":"a","size":1,"size":2})", 422, "duplicate field `size` at line 1 column 27"},
      {R"(["a.txt"])", 422, "invalid length 1, expected struct InitUploadBody with 4 elements at line 1 column 9"},
      {R"(["a","5"])", 422, R"([1]: invalid type: string "5", expected u64 at line 1 column 8)"},
      {R"(["a",1,null,null,1])", 400, "at line 1 column 18"},
      {R"(["a",1,null,null,])", 400, "at line 1 column 18"},
      {R"(["a",1,])", 400, "at line 1 column 8"},
  };
  for (const auto& c : cases) expect_refusal(decode_init_upload_body(c.body), c);
}

// The media type is compared without regard to case and with surrounding spaces trimmed. Subtypes
// ending in "+json" are accepted. Parameters must have the form name=value, and a quoted value
// must be closed. Spaces inside the type, a list of types, or a non-ASCII byte are refused. Every
// refusal, including a missing header, uses status 415 and the one fixed message.
TEST(JsonBodyTest, ContentTypeRule) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=UTF-8", true},
      {"application/json;", true},
      {"  application/json  ", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-json", false},
      {"application/json+xml", false},
      {"application/ json", false},
      {"application /json", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json, text/plain", false},
      {"application/json; charset=utf-8\x80", false},
      {"json", false},
  };
  for (auto [ct, ok] : cases) {
    auto r = check_json_content_type(ct);
    EXPECT_EQ(r.has_value(), ok) << (ct ? *ct : "(none)");
    if (!r) {
      EXPECT_EQ(r.error().status, 415u);
      EXPECT_EQ(r.error().message, "Expected request with `Content-Type: application/json`");
    }
  }
}

// Each repetition adds 4 content bytes and 6 escaped body bytes, so 20000 repetitions give 80000
// bytes of content from about 120000 bytes of body.
TEST(JsonBodyTest, LargeEscapedTextSurvives) {
  // Long strings with escapes reach the handler in several pieces.
  std::string content;
  std::string body = R"({"content":")";
  for (int i = 0; i < 20000; ++i) {
    content += "ab\"\n";
    body += R"(ab\"\n)";
  }
  body += "\"}";
  auto r = decode_post_text_body(body);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->content, content);
}

// A whole value in plain form always keeps ".0". The exponent form starts below 1e-5 and at 1e16
// or more, with no "+" sign and no leading zeros. The digits are the fewest that read back to the
// same double, for example 1.8446744073709552e19.
TEST(JsonMessageTextTest, ShortestFloat) {
  const std::pair<double, std::string_view> cases[] = {
      {8080.0, "8080.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {123.456, "123.456"},
      {-2.5e300, "-2.5e300"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(json::shortest_float(v), want) << v;
}

TEST(JsonMessageTextTest, DebugQuoted) {
  EXPECT_EQ(json::debug_quoted("x"), R"("x")");
  EXPECT_EQ(json::debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  EXPECT_EQ(json::debug_quoted(std::string_view("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  EXPECT_EQ(json::debug_quoted("é'照"), "\"é'照\"");
}

}  // namespace
}  // namespace harbolite::http

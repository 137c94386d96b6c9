// The range header parser and the content-disposition builder, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http/content_disposition.hpp"
#include "http/range.hpp"

using harbolite::http::content_disposition;
using harbolite::http::is_valid_header_value;
using harbolite::http::parse_range;

namespace {

struct RangeCase {
  std::string value;
  std::uint64_t len;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
};

using R = std::pair<std::uint64_t, std::uint64_t>;
constexpr auto kNone = std::nullopt;

}  // namespace

TEST(RangeParse, Table) {
  const std::uint64_t kMax = UINT64_MAX;
  const RangeCase cases[] = {
      // Plain, open-ended and suffix forms.
      {"bytes=0-99", 1000, R{0, 99}},
      {"bytes=500-", 1000, R{500, 999}},
      {"bytes=-100", 1000, R{900, 999}},
      {"bytes=999-999", 1000, R{999, 999}},
      {"bytes=0-0", 1, R{0, 0}},
      // Suffix clamping: zero and oversized suffixes are the whole file.
      {"bytes=-0", 1000, R{0, 999}},
      {"bytes=-1000", 1000, R{0, 999}},
      {"bytes=-1001", 1000, R{0, 999}},
      {"bytes=-1", 1000, R{999, 999}},
      // An end past the file is cut to the last byte.
      {"bytes=900-5000", 1000, R{900, 999}},
      {"bytes=0-18446744073709551615", 1000, R{0, 999}},
      // Only the first of several ranges; blanks around it are trimmed.
      {"bytes=0-9,20-29", 1000, R{0, 9}},
      {"bytes=  5-9  ,x", 1000, R{5, 9}},
      {"bytes=-10,", 1000, R{990, 999}},
      // Unsatisfiable or inverted ranges give none.
      {"bytes=1000-", 1000, kNone},
      {"bytes=1000-2000", 1000, kNone},
      {"bytes=500-100", 1000, kNone},
      // Malformed values give none.
      {"bytes=5", 1000, kNone},
      {"bytes=a-b", 1000, kNone},
      {"bytes=1-2-3", 1000, kNone},
      {"bytes=1-b", 1000, kNone},
      {"bytes=-", 1000, kNone},
      {"bytes=--5", 1000, kNone},
      {"bytes=+1-5", 1000, kNone},
      {"bytes=-+5", 1000, kNone},
      {"bytes=1 -5", 1000, kNone},
      {"bytes=1- 5", 1000, kNone},
      {"bytes=", 1000, kNone},
      {"bytes=,0-9", 1000, kNone},
      {"items=0-9", 1000, kNone},
      {"Bytes=0-9", 1000, kNone},
      {" bytes=0-9", 1000, kNone},
      {"bytes =0-9", 1000, kNone},
      {"bytes=\t0-9", 1000, kNone},  // only blanks are trimmed
      {"bytes=0-9\x01", 1000, kNone},
      {"bytes=0-9\x7f", 1000, kNone},
      {"bytes=0-9\xc3\xa9", 1000, kNone},
      {"", 1000, kNone},
      // Numbers beyond 64 bits are not numbers.
      {"bytes=18446744073709551616-", kMax, kNone},
      {"bytes=-18446744073709551616", 1000, kNone},
      {"bytes=0-18446744073709551616", 1000, kNone},
      // Extremes of the length.
      {"bytes=18446744073709551613-", kMax, R{kMax - 2, kMax - 1}},
      {"bytes=-18446744073709551615", kMax, R{0, kMax - 1}},
      // An empty file has no satisfiable range at all.
      {"bytes=0-", 0, kNone},
      {"bytes=0-0", 0, kNone},
      {"bytes=-0", 0, kNone},
      {"bytes=-5", 0, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_range(c.value, c.len), c.want) << "value '" << c.value << "' len " << c.len;
  }
}

TEST(ContentDisposition, QuotesAndEncoding) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"a-b_c.d~e", "attachment; filename=\"a-b_c.d~e\"; filename*=UTF-8''a-b_c.d~e"},
      {"my \"best\" photo.jpg",
       "attachment; filename=\"my best photo.jpg\"; filename*=UTF-8''my%20%22best%22%20photo.jpg"},
      // Non-ASCII letters stay raw in the first parameter, byte-encoded in the second.
      {"Grüße 日本.txt",
       "attachment; filename=\"Grüße 日本.txt\"; "
       "filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC.txt"},
      // A backslash would be an escape inside the quotes: it gets the stand-in there.
      {"a+b%c;d/e\\f'g", "attachment; filename=\"a+b%c;d/e_f'g\"; filename*=UTF-8''a%2Bb%25c%3Bd%2Fe%5Cf%27g"},
      // So do control bytes, which no header value may hold; tab and DEL included.
      {"bell\a-lf\n-cr\r-tab\t-del\x7f-\x01.txt",
       "attachment; filename=\"bell_-lf_-cr_-tab_-del_-_.txt\"; "
       "filename*=UTF-8''bell%07-lf%0A-cr%0D-tab%09-del%7F-%01.txt"},
      {"", "attachment; filename=\"\"; filename*=UTF-8''"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name), c.want) << c.name;
}

TEST(ContentDisposition, HeaderValueValidity) {
  EXPECT_TRUE(is_valid_header_value("text/plain; charset=utf-8"));
  EXPECT_TRUE(is_valid_header_value("a\tb"));
  EXPECT_TRUE(is_valid_header_value("Grüße"));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  // A name with a line feed cannot break the header it goes into.
  EXPECT_TRUE(is_valid_header_value(content_disposition("evil\r\nset-cookie: x")));
}

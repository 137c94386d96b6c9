#include "server/uploads.hpp"

#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace harbolite {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(UploadsSanitizeTest, Table) {
  const std::string long250 = repeat("x", 250);
  const std::string cjk200 = repeat("文", 200);
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c*d?e|f", "a_b_c_d_e_f"},
      {"\\\"<>", "____"},
      {std::string("a\0b", 3), "a_b"},
#ifdef _WIN32
      // Windows refuses U+0001 to U+001F in names: replaced before the trim, like the ten.
      {"tab\there\x01", "tab_here_"},
      {"\x1f"
       "a\x7f"
       "\n",
       "_a\x7f_"},
#else
      {"tab\there\x01", "tab\there\x01"},  // other control characters stay
      {"\x1f"
       "a\x7f"
       "\n",
       "\x1f"
       "a\x7f"},
#endif
      {"  ..hidden..  ", "hidden"},
      {"", "file"},
      {"   ", "file"},
      {"...", "file"},
      {"\xE3\x80\x80 \xC2\xA0 name \xE2\x80\xA8", "name"},  // Unicode White_Space, not just ASCII
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is not White_Space
      {"con.txt", "_con.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {".con", "_con"},
      {"lpt9", "_lpt9"},
      {"CON ", "_CON"},
      {"COM10.txt", "COM10.txt"},
      {"COM0", "COM0"},
      {"LPT0.txt", "LPT0.txt"},
      {"console.txt", "console.txt"},
      {"aux .txt", "aux .txt"},  // the stem is "aux " with its blank
      {long250, long250.substr(0, 200)},
      {"aux." + long250, "_" + ("aux." + long250).substr(0, 200)},
      {cjk200, cjk200},
      {repeat("文", 250), cjk200},
      {std::string(199, 'y') + " z", std::string(199, 'y') + " "},  // nothing trimmed after the cut
      {"..\\..\\etc\\passwd", "_.._etc_passwd"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"C:\\x", "C__x"},
      {"\xFF\xFEname", "\xEF\xBF\xBD\xEF\xBF\xBDname"},  // bad UTF-8 becomes U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << in;
}

TEST(UploadsSanitizeTest, DotOnlyResultsNeverNameAFolder) {
  // The dot trim runs once, so ". . ." keeps its middle dot; such a name
  // would open the id folder (or its parent) instead of a file.
  EXPECT_EQ(sanitize_file_name(". . ."), "_.");
  EXPECT_EQ(sanitize_file_name(". .. ."), "_..");
  EXPECT_EQ(sanitize_file_name(". ... ."), "...");
}

TEST(UploadsSanitizeTest, ResultIsOneSafeComponent) {
  const std::string inputs[] = {
      "..", "/", "\\", "a/../../b", "C:\\x", "NUL", std::string(1, '\0'), ". .. .", "\xC2\xA0..\xC2\xA0"};
  for (const auto& in : inputs) {
    std::string out = sanitize_file_name(in);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find('/'), std::string::npos) << in;
    EXPECT_EQ(out.find('\0'), std::string::npos) << in;
    EXPECT_NE(out, ".");
    EXPECT_NE(out, "..");
    std::filesystem::path p = std::filesystem::path("/up/id") / out;
    EXPECT_EQ(p.lexically_normal().parent_path(), "/up/id") << in;
  }
}

TEST(UploadsDiskTest, ZeroReserveNeverRefuses) {
  EXPECT_TRUE(check_disk_space("/", UINT64_MAX, 0));
  EXPECT_TRUE(check_disk_space("/no/such/volume", UINT64_MAX, 0));
}

TEST(UploadsDiskTest, HugeReserveRefusesWithMessage) {
  testing::TempDir dir;
  // A folder that does not exist yet is measured on its nearest existing ancestor.
  auto r = check_disk_space(dir / "not/yet/there", 10 * 1024 * 1024, 1ull << 63);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 507u);
  static const std::regex re(
      "磁盘空间不足：剩余 [0-9]+\\.[0-9] MB，需至少 9223372036854775808 MB 预留 \\+ 文件 10\\.0 MB");
  EXPECT_TRUE(std::regex_match(r.error().message, re)) << r.error().message;
}

TEST(UploadsDiskTest, ComparesFreeBytesAgainstReservePlusSize) {
  testing::TempDir dir;
  auto free = platform::free_bytes_for_caller(dir.path());
  ASSERT_TRUE(free);
  // Far below the free space passes; asking for all of it plus a reserve fails.
  EXPECT_TRUE(check_disk_space(dir.path(), 1, 1));
  auto r = check_disk_space(dir.path(), *free, 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(fmt::format("文件 {:.1f} MB", static_cast<double>(*free) / 1048576.0)),
            std::string::npos)
      << r.error().message;
  // The size alone saturates rather than wrapping round to a small need.
  EXPECT_FALSE(check_disk_space(dir.path(), UINT64_MAX, 1));
}

TEST(UploadsDiskTest, RelativeMissingChainIsMeasuredOnTheWorkingFolder) {
  // Where a relative folder would be made: the working folder's volume.
  auto r = check_disk_space("no-such-root-harbolite/a/b", 1, 1ull << 40);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 507u);
}

}  // namespace
}  // namespace harbolite

TEST(UploadsDiskNameTest, ShortNamesStayLongOnesFitWithTheirExtension) {
  EXPECT_EQ(harbolite::disk_file_name("a.txt"), "a.txt");
  EXPECT_EQ(harbolite::disk_file_name(std::string(255, 'a')), std::string(255, 'a'));
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "字";  // 300 bytes
  auto cut = harbolite::disk_file_name(cjk + ".pdf");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(".pdf"));
  EXPECT_EQ((cut.size() - 4) % 3, 0u);  // whole characters only
  auto with_suffix = harbolite::disk_file_name(cjk + ".pdf", 8);
  EXPECT_LE(with_suffix.size() + 8, 255u);
  EXPECT_TRUE(with_suffix.ends_with(".pdf"));
}

/*
 * Checks the UTF-8 and UTF-16 conversions and the format of system error messages. It also checks
 * that the program runs with UTF-8 as its ANSI code page, so narrow Windows calls accept UTF-8
 * paths.
 */
#include "support.hpp"

namespace win = harbolite::platform::win;

TEST(WinText, Utf8AndUtf16RoundTrip) {
  const std::string samples[] = {"", "plain", "Zoë 张三 🙂", "C:\\Program Files\\Harbolite\\harbolite.exe"};
  for (const auto& s : samples) EXPECT_EQ(win::narrow(win::widen(s)), s);
  EXPECT_EQ(win::widen("张"), std::wstring(L"\u5F20"));
  EXPECT_EQ(win::widen("🙂").size(), 2u);  // a surrogate pair
  EXPECT_EQ(win::path_to_utf8(win::path_from_utf8("C:\\Zoë\\张.txt")), "C:\\Zoë\\张.txt");
}

TEST(WinText, InvalidUtf8IsReplacedNotDropped) {
  // The literal is split so that "b" is not read as part of the \xff escape. The bad byte must
  // become a single U+FFFD.
  std::wstring w =
      win::widen(std::string("a\xff"
                             "b",
                             3));
  EXPECT_EQ(w, std::wstring(L"a\uFFFDb"));
}

TEST(WinText, SystemMessageCarriesTheTextAndTheCode) {
  std::string m = win::system_message(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(m.ends_with(" (os error 2)")) << m;
  EXPECT_GT(m.size(), std::string(" (os error 2)").size()) << m;
  EXPECT_EQ(m.find('\n'), std::string::npos);
  // The code is printed as unsigned decimal, so 0xDEADBEEF appears as 3735928559.
  EXPECT_TRUE(win::system_message(0xDEADBEEF).ends_with("(os error 3735928559)"));
}

TEST(WinText, TheManifestMakesNarrowCallsUtf8) {
  EXPECT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8));
  harbolite::wintest::TempDir tmp;
  const std::string name = "Zoë 张.txt";
  std::string narrow_path = win::path_to_utf8(tmp.path()) + "\\" + name;
  // The file is made through the ANSI call and must then be found under the wide name. That holds
  // only when the ANSI code page is UTF-8.
  HANDLE h = ::CreateFileA(narrow_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << win::system_message(::GetLastError());
  ::CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / win::widen(name)));
}

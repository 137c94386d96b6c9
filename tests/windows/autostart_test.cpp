/*
 * Checks the Windows autostart helpers against registry keys the test creates itself. Autostart is
 * a string value under a Run key that launches the executable with an autostart flag. An optional
 * binary value under a StartupApproved\Run key can switch the entry off by its bytes. read_raw and
 * write_raw go to the registry directly, so each helper's effect is set up and checked without the
 * helpers themselves. The fixture gives every test its own key below HKCU\Software\HarboliteTests
 * and deletes the tree afterwards; only the last test touches the real per-user Run key, through
 * the platform seam.
 */
#include "support.hpp"

#include <optional>
#include <vector>

#include "platform/platform.hpp"

namespace win = harbolite::platform::win;

namespace {

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> data;
};

// Queries twice: first with no buffer to learn the size, then into a buffer of that size. A
// missing key or value, or any failure, gives nullopt, and the key is closed on every path once it
// was opened.
std::optional<RawValue> read_raw(const std::string& key, const std::string& name) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, win::widen(key).c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RawValue v;
  DWORD size = 0;
  std::wstring wname = win::widen(name);
  LSTATUS rc = ::RegQueryValueExW(k, wname.c_str(), nullptr, &v.type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    v.data.resize(size);
    rc = ::RegQueryValueExW(k, wname.c_str(), nullptr, &v.type, v.data.data(), &size);
  }
  ::RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return v;
}

// Registry strings are UTF-16 bytes, usually ending in one NUL. The division drops an odd trailing
// byte, and a single trailing NUL is stripped. Example: "ab" stored as 6 bytes gives 3 units, then
// L"ab".
std::wstring as_wide(const RawValue& v) {
  std::wstring s(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t));
  if (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}

// A failed ASSERT here returns from this helper only; the calling test goes on with the failure
// recorded.
void write_raw(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(
      ::RegCreateKeyExW(HKEY_CURRENT_USER, win::widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(k, win::widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  ::RegCloseKey(k);
}

// Keys of its own under HKCU\Software\HarboliteTests, removed afterwards.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unique suffix keeps runs apart. Only the Run key is created here; the approval key is
    // made per test, so some tests can check how its absence is handled.
    base_ = "Software\\HarboliteTests\\" + harbolite::wintest::unique_suffix();
    keys_.run_key = base_ + "\\Run";
    keys_.approved_key = base_ + "\\StartupApproved\\Run";
    keys_.value_name = "Harbolite";
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, win::widen(keys_.run_key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }
  // Removes base_ and everything below it, approval key included, whatever the test left behind.
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, win::widen(base_).c_str()); }
  void make_approved_key() {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, win::widen(keys_.approved_key).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }
  void set_approval(const std::vector<std::uint8_t>& bytes) {
    write_raw(keys_.approved_key, keys_.value_name, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
  }

  std::string base_;
  win::AutostartKeys keys_;
};

}  // namespace

// The Run data is the quoted executable path followed by the flag. The enabled approval value is
// 12 bytes: 0x02 followed by zeros.
TEST(AutostartRules, RunEntryDataAndApprovalValue) {
  EXPECT_EQ(win::run_entry_data(win::path_from_utf8("C:\\Program Files\\Harbolite\\harbolite.exe")),
            "\"C:\\Program Files\\Harbolite\\harbolite.exe\" --flag-from-autostart");
  std::vector<std::uint8_t> want(12, 0);
  want[0] = 0x02;
  EXPECT_EQ(win::approved_value(), want);
}

TEST(AutostartRules, ApprovalDecidedByTheLastEightBytes) {
  struct Case {
    std::vector<std::uint8_t> value;
    bool allows;
  };
  // Rule traced by these rows: a value shorter than eight bytes allows, and otherwise only the
  // last eight bytes count, with any nonzero byte among them refusing. So the 12-byte row with
  // bytes set only at the front allows, while the nine-byte row allows because its 0x01 lies
  // outside the last eight.
  const Case cases[] = {
      {{}, true},
      {{0x03, 0x01, 0x01}, true},                                                // shorter than 8 bytes
      {{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},                           // what enabling writes
      {{0x03, 0x05, 0x07, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}, true},                  // only the head is set
      {{0x03, 0, 0, 0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70, 0x01}, false},  // switched off at a time
      {{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, false},                       // the last byte alone
      {{0, 0, 0, 0, 0, 0, 0, 0x01}, false},                                      // exactly eight bytes
      {{0x01, 0, 0, 0, 0, 0, 0, 0, 0}, true},                                    // nine, the first outside the eight
  };
  // PrintToString shows the bytes of the failing row.
  for (const auto& c : cases) EXPECT_EQ(win::approval_allows(c.value), c.allows) << ::testing::PrintToString(c.value);
}

TEST_F(Autostart, EnableWritesTheRunEntryAndSkipsAMissingApprovalKey) {
  // The spaces and non-ASCII letters test both the quoting and the UTF-8 to UTF-16 conversion of
  // the path.
  const char* exe = "C:\\Program Files\\Harbolite Zoë 张\\harbolite.exe";
  ASSERT_TRUE(win::autostart_enable(keys_, win::path_from_utf8(exe)).has_value());
  auto run = read_raw(keys_.run_key, "Harbolite");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(as_wide(*run), win::widen(std::string("\"") + exe + "\" --flag-from-autostart"));
  // No approval key existed, and enable must not create one.
  EXPECT_FALSE(read_raw(keys_.approved_key, "Harbolite"));
  // With no approval value, the Run entry alone counts as enabled.
  EXPECT_EQ(win::autostart_is_enabled(keys_), true);
}

TEST_F(Autostart, EnableSwitchesAnEntryBackOn) {
  make_approved_key();
  // Nonzero last eight bytes mean switched off; enable must overwrite them with approved_value.
  set_approval({0x03, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01});
  ASSERT_TRUE(win::autostart_enable(keys_, "C:\\h.exe").has_value());
  EXPECT_EQ(win::autostart_is_enabled(keys_), true);
  auto approval = read_raw(keys_.approved_key, "Harbolite");
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(approval->data, win::approved_value());
}

TEST_F(Autostart, SwitchedOffByTheUserEvenWithTheRunEntryPresent) {
  ASSERT_TRUE(win::autostart_enable(keys_, "C:\\h.exe").has_value());
  make_approved_key();
  // The approval value is written after enable, and it wins over the Run entry that is present.
  set_approval({0x03, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01});
  EXPECT_EQ(win::autostart_is_enabled(keys_), false);
  // Zeroing the last eight bytes switches it back on without touching the Run entry.
  set_approval({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(win::autostart_is_enabled(keys_), true);
}

TEST_F(Autostart, OnlyStringEntriesCount) {
  DWORD number = 1;
  // A DWORD under the right name does not count as an entry.
  write_raw(keys_.run_key, "Harbolite", REG_DWORD, &number, sizeof number);
  EXPECT_EQ(win::autostart_is_enabled(keys_), false);
  std::wstring expand = L"%LOCALAPPDATA%\\h.exe --flag-from-autostart";
  // The size includes the terminating NUL, as registry strings are stored.
  write_raw(keys_.run_key, "Harbolite", REG_EXPAND_SZ, expand.c_str(),
            static_cast<DWORD>((expand.size() + 1) * sizeof(wchar_t)));
  EXPECT_EQ(win::autostart_is_enabled(keys_), true);
  // Five units, two NULs closing the list; both string kinds count as present.
  std::wstring multi(L"a\0b\0\0", 5);
  write_raw(keys_.run_key, "Harbolite", REG_MULTI_SZ, multi.data(), static_cast<DWORD>(multi.size() * 2));
  EXPECT_EQ(win::autostart_is_enabled(keys_), true);
}

TEST_F(Autostart, DisableDeletesTheRunEntryOnlyAndFailsWhenItIsMissing) {
  make_approved_key();
  ASSERT_TRUE(win::autostart_enable(keys_, "C:\\h.exe").has_value());
  ASSERT_TRUE(win::autostart_disable(keys_).has_value());
  EXPECT_FALSE(read_raw(keys_.run_key, "Harbolite"));
  // Disable deletes the Run value only; the approval value stays.
  EXPECT_TRUE(read_raw(keys_.approved_key, "Harbolite"));  // left as it was
  EXPECT_EQ(win::autostart_is_enabled(keys_), false);

  // A second disable finds no value and fails, with the system's not-found code in its message.
  auto again = win::autostart_disable(keys_);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("(os error 2)"), std::string::npos) << again.error();
}

TEST_F(Autostart, AMissingRunKeyIsAnErrorForIsEnabled) {
  keys_.run_key = base_ + "\\NoSuchKey";
  // A missing Run key is an error, not false, and disable fails on it as well.
  auto r = win::autostart_is_enabled(keys_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
  EXPECT_FALSE(win::autostart_disable(keys_).has_value());
}

// The real entry of this prefix, through the seam the commands call.
TEST(AutostartSeam, TheRealRunKey) {
  // Writes the real HKCU Run value for this executable and removes it again. After disable,
  // autostart_entry_path finds nothing.
  auto exe = win::current_executable();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(harbolite::platform::autostart_enable(*exe).has_value());
  auto run = read_raw("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "Harbolite");
  ASSERT_TRUE(run);
  EXPECT_EQ(as_wide(*run), win::widen(win::run_entry_data(*exe)));
  EXPECT_EQ(harbolite::platform::autostart_is_enabled(), true);
  ASSERT_TRUE(harbolite::platform::autostart_disable().has_value());
  EXPECT_EQ(harbolite::platform::autostart_is_enabled(), false);
  EXPECT_FALSE(harbolite::platform::autostart_entry_path());
}

#pragma once
// Small helpers shared by the Windows tests.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/windows/win_platform.hpp"

namespace harbolite::wintest {

// One row of a table of text-to-text cases.
struct WideCase {
  std::wstring in, out;
};
template <class Fn>
void expect_each(std::initializer_list<WideCase> cases, Fn fn) {
  for (const auto& c : cases) EXPECT_EQ(fn(c.in), c.out) << platform::win::narrow(c.in);
}

// A name no earlier run has used, for registry keys, credentials and folders.
inline std::string unique_suffix() {
  std::random_device rd;
  return std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(rd());
}

// A fresh folder under the user's temporary folder, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    path_ = std::filesystem::path(std::wstring(base, n)) / ("harbolite-test-" + unique_suffix());
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder this test program runs from (the stub is built beside it).
inline std::filesystem::path program_dir() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::win::system_message(::GetLastError());
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  ::CloseHandle(h);
}

}  // namespace harbolite::wintest

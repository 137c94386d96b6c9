// Stands in for netsh and powershell: records the command line it received,
// raw and as the C runtime and CommandLineToArgvW split it, each as hex of
// its UTF-8 text, one per line. Written to $HARBOLITE_STUB_OUT when set
// (complete or not at all), else to stdout. Exits with 3. With
// $HARBOLITE_STUB_FLOOD = N it first writes N bytes to stderr, more than a
// pipe holds, so a parent that reads the two streams one after the other hangs.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string report = "raw " + hex(utf8(::GetCommandLineW())) + "\n";
  for (int i = 1; i < argc; ++i) report += "crt " + hex(utf8(argv[i])) + "\n";
  int n = 0;
  if (wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) report += "shell " + hex(utf8(shell[i])) + "\n";
    ::LocalFree(shell);
  }
  report += "end\n";

  wchar_t target[MAX_PATH * 4];
  DWORD len = ::GetEnvironmentVariableW(L"HARBOLITE_STUB_OUT", target, MAX_PATH * 4);
  if (len == 0 || len >= MAX_PATH * 4) {
    wchar_t flood[32];
    if (DWORD n = ::GetEnvironmentVariableW(L"HARBOLITE_STUB_FLOOD", flood, 32); n > 0 && n < 32) {
      std::string filler(std::wcstoul(flood, nullptr, 10), 'e');
      std::fwrite(filler.data(), 1, filler.size(), stderr);
    }
    _setmode(_fileno(stdout), _O_BINARY);  // the report's bytes as they are, no CR added
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fputs("stub-stderr", stderr);
    return 3;
  }
  std::wstring tmp = std::wstring(target) + L".tmp";
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  BOOL ok = ::WriteFile(h, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  ::CloseHandle(h);
  if (!ok || written != report.size()) return 1;
  return ::MoveFileExW(tmp.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 3 : 1;
}

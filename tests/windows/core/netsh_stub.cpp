// Stands in for netsh in the headless host's firewall probe: appends each
// argument on a line of its own, then "--", to the file "calls" beside
// itself, as the shell stub of the Linux tests does. Exits with 1 (no rule).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/windows/win_platform.hpp"

int wmain(int argc, wchar_t** argv) {
  std::wstring self(MAX_PATH * 4, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring calls = self.substr(0, self.find_last_of(L"\\/") + 1) + L"calls";
  std::string record;
  for (int i = 1; i < argc; ++i) record += harbolite::platform::win::narrow(argv[i]) + "\n";
  record += "--\n";
  if (FILE* f = ::_wfopen(calls.c_str(), L"ab")) {
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
  }
  return 1;
}

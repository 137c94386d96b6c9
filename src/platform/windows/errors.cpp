// The system's error texts. The file layer reports errno values, which are
// not the system's own codes here: those are Windows' error codes.
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite {

std::string os_error_message(int err) { return std::generic_category().message(err); }

namespace platform {

namespace win {

std::string system_message(std::uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf) text.assign(buf, n);
  if (buf) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  std::string out = text.empty() ? "unknown error" : narrow(text);
  return out + " (os error " + std::to_string(code) + ")";
}

}  // namespace win

std::string os_error_text(int err) { return win::system_message(static_cast<std::uint32_t>(err)); }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return os_error_text(ec.value());
  if (ec.category() == std::generic_category()) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

}  // namespace platform

}  // namespace harbolite

// The run-at-logon entry: a value under HKCU's Run key, and its twin under
// StartupApproved where Explorer records that the user switched it off.
#include <windows.h>

#include <array>

#include "platform/platform.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

namespace win {

namespace {

std::string reg_error(const char* what, LSTATUS rc) { return std::string(what) + ": " + system_message(rc); }

// A value's type and bytes; ERROR_FILE_NOT_FOUND when it does not exist.
struct Value {
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> data;
};
// Queries the size first, then reads the bytes into a buffer of that size. A value that grew in
// between gives ERROR_MORE_DATA and a fresh try, and after eight such tries that code is returned.
// Any other failure comes back as is, ERROR_FILE_NOT_FOUND for a missing value included.
std::expected<Value, LSTATUS> read_value(HKEY key, const std::wstring& name) {
  Value v;
  for (int tries = 0; tries < 8; ++tries) {  // the value may grow between the two calls
    DWORD size = 0;
    LSTATUS rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &v.type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(rc);
    v.data.resize(size);
    rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &v.type, v.data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::unexpected(rc);
    v.data.resize(size);
    return v;
  }
  return std::unexpected(static_cast<LSTATUS>(ERROR_MORE_DATA));
}

}  // namespace

std::string run_entry_data(const std::filesystem::path& exe) {
  // Quoted, so that a path with spaces is never read as a shorter program
  // ("C:\Program" for "C:\Program Files\...").
  return "\"" + path_to_utf8(exe) + "\" " + std::string(kAutostartFlag);
}

// Twelve bytes, the first 0x02 and the rest zero: the form written to switch the entry on, which
// approval_allows accepts since its last eight bytes are zero.
std::vector<std::uint8_t> approved_value() {
  std::vector<std::uint8_t> v(12, 0);
  v[0] = 0x02;
  return v;
}

// Allowed when the value is shorter than eight bytes or its last eight bytes are all zero; any
// nonzero byte among them reads as switched off. For example, twelve bytes with byte 8 set give
// false.
bool approval_allows(const std::vector<std::uint8_t>& value) {
  if (value.size() < 8) return true;
  for (std::size_t i = value.size() - 8; i < value.size(); ++i) {
    if (value[i] != 0) return false;
  }
  return true;
}

// Writes the Run value first, overwriting any earlier one, in its own scope so that key is closed
// before the approval key is opened. The approval value is then set to approved_value(), so an
// entry the user had switched off is switched on again.
std::expected<void, std::string> autostart_enable(const AutostartKeys& keys, const std::filesystem::path& exe) {
  const std::wstring name = widen(keys.value_name);
  {
    RegistryKey run;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(keys.run_key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, run.out(), nullptr);
    if (rc != ERROR_SUCCESS) return std::unexpected(reg_error("open run key", rc));
    std::wstring data = widen(run_entry_data(exe));
    rc = ::RegSetValueExW(run.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return std::unexpected(reg_error("write run entry", rc));
  }
  RegistryKey approved;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(keys.approved_key).c_str(), 0, KEY_SET_VALUE, approved.out()) !=
      ERROR_SUCCESS) {
    return {};  // Explorer has not made its approval key yet: nothing to switch on
  }
  auto value = approved_value();
  LSTATUS rc =
      ::RegSetValueExW(approved.get(), name.c_str(), 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error("write approval value", rc));
  return {};
}

// Deletes only the Run value; the approval value stays as it is. A missing value makes
// RegDeleteValueW fail, so disabling twice is an error.
std::expected<void, std::string> autostart_disable(const AutostartKeys& keys) {
  RegistryKey run;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(keys.run_key).c_str(), 0, KEY_SET_VALUE, run.out());
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error("open run key", rc));
  rc = ::RegDeleteValueW(run.get(), widen(keys.value_name).c_str());
  if (rc != ERROR_SUCCESS) return std::unexpected(reg_error("delete run entry", rc));
  return {};
}

// Any failure to read the Run value, not only its absence, gives false, as does data that is not
// one of the three string types. A missing approval key or approval value leaves the entry
// enabled.
std::expected<bool, std::string> autostart_is_enabled(const AutostartKeys& keys) {
  const std::wstring name = widen(keys.value_name);
  {
    RegistryKey run;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(keys.run_key).c_str(), 0, KEY_QUERY_VALUE, run.out());
    if (rc != ERROR_SUCCESS) return std::unexpected(reg_error("open run key", rc));
    auto entry = read_value(run.get(), name);
    if (!entry) return false;
    if (entry->type != REG_SZ && entry->type != REG_EXPAND_SZ && entry->type != REG_MULTI_SZ) return false;
  }
  RegistryKey approved;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(keys.approved_key).c_str(), 0, KEY_QUERY_VALUE, approved.out()) !=
      ERROR_SUCCESS) {
    return true;
  }
  auto value = read_value(approved.get(), name);
  if (!value) return true;
  return approval_allows(value->data);
}

// GetModuleFileNameW truncates and returns the buffer's size when the path does not fit, so n
// below the size means the whole path was read. Otherwise the buffer doubles from MAX_PATH, and
// the lookup gives none once a buffer of 32768 or more characters was still too small.
std::optional<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace win

std::expected<void, std::string> autostart_enable(const std::filesystem::path& exe) {
  return win::autostart_enable(win::AutostartKeys{}, exe);
}

std::expected<void, std::string> autostart_disable() { return win::autostart_disable(win::AutostartKeys{}); }

std::expected<bool, std::string> autostart_is_enabled() { return win::autostart_is_enabled(win::AutostartKeys{}); }

// Not a file on Windows: the entry is a registry value.
std::optional<std::filesystem::path> autostart_entry_path() { return std::nullopt; }

}  // namespace harbolite::platform

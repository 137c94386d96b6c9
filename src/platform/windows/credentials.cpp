// The access password in the Windows Credential Manager, as a generic
// credential of this user on this machine; never written anywhere in the clear.
#include <windows.h>
#include <wincred.h>

#include "platform/windows/win_platform.hpp"

namespace harbolite::platform::win {

// Gives none when no such credential exists; an existing one with an empty blob reads as an empty
// string. The blob is taken as UTF-16 with its byte count halved, so an odd last byte is dropped.
// The wide copy and the system's buffer are zeroed before CredFree.
std::expected<std::optional<std::string>, std::string> credential_read(std::string_view target) {
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(widen(target).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_NOT_FOUND) return std::nullopt;
    return std::unexpected("read credential: " + system_message(e));
  }
  std::string secret;
  if (cred->CredentialBlob && cred->CredentialBlobSize > 0) {
    std::wstring wide(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                      cred->CredentialBlobSize / sizeof(wchar_t));
    secret = narrow(wide);
    ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    ::SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  }
  ::CredFree(cred);
  return secret;
}

std::expected<void, std::string> credential_write(std::string_view target, std::string_view secret) {
  // An empty secret removes the credential, so a later credential_read gives none rather than an
  // empty string.
  if (secret.empty()) return credential_delete(target);
  // UTF-16, as the Credential Manager's own window writes a password, so one
  // edited there reads back unchanged.
  std::wstring blob = widen(secret);
  // The limit is in bytes, so it is checked against the UTF-16 size; the copy is wiped before the
  // error returns.
  if (blob.size() * sizeof(wchar_t) > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    ::SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    return std::unexpected("write credential: " + system_message(ERROR_INVALID_PARAMETER));
  }
  std::wstring name = widen(target);
  // Every credential is stored under this fixed user name.
  std::wstring user = L"host";
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  BOOL ok = ::CredWriteW(&cred, 0);
  // The error code is taken right after the call it belongs to, before the wipe.
  DWORD e = ok ? ERROR_SUCCESS : ::GetLastError();
  ::SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
  if (!ok) return std::unexpected("write credential: " + system_message(e));
  return {};
}

std::expected<void, std::string> credential_delete(std::string_view target) {
  if (!::CredDeleteW(widen(target).c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD e = ::GetLastError();
    // A credential that is already gone counts as deleted, so deleting twice succeeds.
    if (e == ERROR_NOT_FOUND) return {};
    return std::unexpected("delete credential: " + system_message(e));
  }
  return {};
}

}  // namespace harbolite::platform::win

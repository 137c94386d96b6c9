/*
 * Checks the Windows credential helpers. credential_write stores a UTF-8 secret as a generic
 * credential whose blob is its UTF-16 text, credential_read returns the secret or nothing, and
 * credential_delete removes it. Each test uses a target name of its own and deletes it in
 * TearDown.
 */
#include "support.hpp"

#include <wincred.h>

namespace win = harbolite::platform::win;

namespace {

// The stored secret, or "<none>" / "<error: ...>".
std::string stored(const std::string& target) {
  // Error, absence and a stored secret map to distinct strings, so a single EXPECT_EQ tells them
  // apart.
  auto r = win::credential_read(target);
  if (!r) return "<error: " + r.error() + ">";
  return r->value_or("<none>");
}

class Credentials : public ::testing::Test {
 protected:
  // The result is dropped: deleting a target that is already gone is not an error.
  void TearDown() override { (void)win::credential_delete(target_); }
  std::string target_ = "com.harbolite.desktop/test-" + harbolite::wintest::unique_suffix();
};

}  // namespace

TEST_F(Credentials, WrittenReadAndRemoved) {
  EXPECT_EQ(stored(target_), "<none>");
  const std::string password = "pässwörd 密码 \"'\\ 🙂";
  ASSERT_TRUE(win::credential_write(target_, password).has_value());
  EXPECT_EQ(stored(target_), password);

  // Stored as a generic credential of this user, the blob the UTF-16 text.
  PCREDENTIALW raw = nullptr;
  // Read with CredReadW directly to check the stored layout without credential_read; CredFree
  // releases what it returned.
  ASSERT_TRUE(::CredReadW(win::widen(target_).c_str(), CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // CredentialBlobSize counts bytes, two per UTF-16 unit.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(raw->CredentialBlob), raw->CredentialBlobSize / 2),
            win::widen(password));
  ::CredFree(raw);

  ASSERT_TRUE(win::credential_write(target_, "second").has_value());
  EXPECT_EQ(stored(target_), "second");

  // An empty secret removes the credential instead of storing an empty blob.
  ASSERT_TRUE(win::credential_write(target_, "").has_value());  // empty removes
  EXPECT_EQ(stored(target_), "<none>");
  EXPECT_TRUE(win::credential_delete(target_).has_value());  // nothing there: no error
}

TEST_F(Credentials, ATooLongSecretIsRefusedAndTheLongestThatFitsIsKept) {
  // Each 'x' is one UTF-16 unit of two bytes, so half the blob limit in characters fills it
  // exactly. One more is refused and nothing is stored, while substr(1) fits.
  std::string huge(CRED_MAX_CREDENTIAL_BLOB_SIZE / 2 + 1, 'x');  // one UTF-16 unit too many
  EXPECT_FALSE(win::credential_write(target_, huge).has_value());
  EXPECT_EQ(stored(target_), "<none>");
  ASSERT_TRUE(win::credential_write(target_, huge.substr(1)).has_value());
  EXPECT_EQ(stored(target_), huge.substr(1));
}

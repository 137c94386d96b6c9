#include "desktop/credentials.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace harbolite::desktop {

namespace {

constexpr const char* kAccount = "access-password";
constexpr const char* kLabel = "Harbolite access password";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.harbolite.desktop.Password",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

std::string unavailable(GError*& err) {
  std::string msg =
      fmt::format("无法访问系统凭据存储（Secret Service）: {}", err && err->message ? err->message : "unknown error");
  g_clear_error(&err);
  return msg;
}

const std::string kLocked = "系统凭据存储已锁定，请先解锁密钥环";

template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

struct Attributes {
  GHashTable* t = secret_attributes_build(schema(), "account", kAccount, nullptr);
  ~Attributes() { g_hash_table_unref(t); }
};

// The service with a session open, so secrets travel encrypted where it offers it.
std::expected<SecretService*, std::string> service() {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s) return std::unexpected(unavailable(err));
  return s;
}

// Writing goes to the default collection; a locked one would pop up an unlock
// prompt from inside a command, so it is refused with a message instead.
std::expected<void, std::string> default_collection_unlocked(SecretService* svc) {
  GError* err = nullptr;
  Ref<SecretCollection> c{
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err)};
  if (err) return std::unexpected(unavailable(err));
  if (!c.p) return std::unexpected(std::string("系统凭据存储没有默认密钥环"));
  if (secret_collection_get_locked(c.p)) return std::unexpected(kLocked);
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> credential_get() {
  auto svc = service();
  if (!svc) return std::unexpected(std::move(svc.error()));
  Ref<SecretService> owner{*svc};
  Attributes attrs;
  GError* err = nullptr;
  // No unlock flag: a locked item is reported, never prompted for.
  GList* items = secret_service_search_sync(*svc, schema(), attrs.t, SECRET_SEARCH_LOAD_SECRETS, nullptr, &err);
  if (err) return std::unexpected(unavailable(err));
  if (!items) return std::optional<std::string>{};
  std::expected<std::optional<std::string>, std::string> out;
  // Secrets are loaded only for unlocked items, so a found item without one is
  // locked (its cached locked flag may not have caught up yet).
  auto* item = static_cast<SecretItem*>(items->data);
  SecretValue* v = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
  if (v) {
    gsize len = 0;
    const gchar* bytes = secret_value_get(v, &len);
    out = std::optional<std::string>(std::string(bytes, len));
    secret_value_unref(v);
  } else {
    out = std::unexpected(kLocked);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

std::expected<void, std::string> credential_set(const std::string& password) {
  auto svc = service();
  if (!svc) return std::unexpected(std::move(svc.error()));
  Ref<SecretService> owner{*svc};
  Attributes attrs;
  GError* err = nullptr;
  if (password.empty()) {
    // Nothing stored is not an error: the result is the same.
    secret_service_clear_sync(*svc, schema(), attrs.t, nullptr, &err);
    if (err) return std::unexpected(unavailable(err));
    return {};
  }
  if (auto ok = default_collection_unlocked(*svc); !ok) return ok;
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  gboolean stored =
      secret_service_store_sync(*svc, schema(), attrs.t, SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, &err);
  secret_value_unref(value);
  if (!stored) return std::unexpected(unavailable(err));
  return {};
}

}  // namespace harbolite::desktop

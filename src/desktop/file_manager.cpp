/*
 * Reveals a file in the desktop's file manager through GIO. It first asks the session bus's
 * FileManager1 service to show the item, and failing that opens the containing folder with the
 * default handler. Each step turns its GError into a message with take_error, and when both fail
 * the two messages are joined with "; ".
 */
#include "desktop/file_manager.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

namespace harbolite::desktop {

namespace {

// Milliseconds the ShowItems call may wait for an answer before it fails.
constexpr int kCallTimeoutMs = 5000;

// Uses the GError's text when there is one, else `fallback`, and frees and nulls `err` so the
// caller may pass it to the next GLib call.
std::string take_error(GError*& err, std::string_view fallback) {
  std::string msg = err && err->message ? err->message : std::string(fallback);
  g_clear_error(&err);
  return msg;
}

// org.freedesktop.FileManager1.ShowItems on the session bus.
std::expected<void, std::string> show_items(const char* uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return std::unexpected(take_error(err, "no session bus"));
  // NULL-terminated string array for the "^as" format; the trailing empty string fills the call's
  // second, string parameter.
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  // The bus reference is dropped right after the call, whether or not it succeeded.
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_error(err, "ShowItems failed"));
  g_variant_unref(reply);
  return {};
}

std::expected<void, std::string> open_folder_of(const std::string& path) {
  GError* err = nullptr;
  // Example: "/home/u/a.txt" gives "/home/u", and a bare name gives ".".
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* uri = g_filename_to_uri(dir, nullptr, &err);
  g_free(dir);
  if (!uri) return std::unexpected(take_error(err, "invalid folder path"));
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) return std::unexpected(take_error(err, "no handler for folders"));
  return {};
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return std::unexpected(take_error(err, "invalid path"));
  // The URI is freed before the fallback, which builds its own from `path`.
  auto shown = show_items(uri);
  g_free(uri);
  if (shown) return {};
  auto opened = open_folder_of(path);
  if (opened) return {};
  return std::unexpected(fmt::format("{}; {}", shown.error(), opened.error()));
}

}  // namespace harbolite::desktop

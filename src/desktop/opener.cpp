/*
 * Launches whatever application GIO associates with a URI, returning the GError's message, or "no
 * handler" without one, on failure.
 */
#include "desktop/opener.hpp"

#include <gio/gio.h>

namespace harbolite::desktop {

std::expected<void, std::string> open_with_default_handler(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  return {};
}

}  // namespace harbolite::desktop

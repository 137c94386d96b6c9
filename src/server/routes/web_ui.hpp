#pragma once
// The router's fallback: the embedded web app for browsers. Every path that is
// not a file of the table gets index.html (the app routes on the client side),
// and a server built without the web app answers with a built-in page.
// Transport-free: the HTTP layer turns the answer into a response.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/assets.hpp"

namespace harbolite {

struct WebUiAnswer {
  unsigned status = 200;
  std::string_view content_type;
  std::optional<std::string_view> cache_control;
  // "gzip" when the body is the file's gzip copy.
  std::optional<std::string_view> content_encoding;
  // Set on every answer of a file that has a gzip copy, whichever was sent,
  // so a cache keeps the two apart.
  bool varies_by_encoding = false;
  std::span<const std::uint8_t> body;  // embedded data, never a copy
};

// `path` is the request URI's path as received: the query already cut off,
// percent-escapes not decoded. `gzip`: the client accepts gzip (accepts_gzip).
WebUiAnswer serve_web_ui(std::string_view path, bool gzip = false);
// The same over any table sorted by path.
WebUiAnswer serve_web_ui_from(std::span<const WebAsset> table, std::string_view path, bool gzip = false);

// Whether Accept-Encoding values (several headers joined by ",") accept gzip:
// "gzip" or "x-gzip", else "*", with a weight above zero. Names ignore case.
bool accepts_gzip(std::string_view accept_encoding);

// Shown when the table has no index.html.
std::string_view web_ui_missing_page();

}  // namespace harbolite

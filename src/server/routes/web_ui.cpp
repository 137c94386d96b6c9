#include "server/routes/web_ui.hpp"

#include <string>

#include "app/texts.hpp"
#include "core/mime.hpp"

namespace harbolite {
namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kNoStore = "no-cache, no-store";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The text after the last "." of the last path segment; empty when none.
std::string_view extension_of(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

std::string_view web_ui_missing_page() { return generated::missing_page; }

WebUiAnswer serve_web_ui_from(std::span<const WebAsset> table, std::string_view path) {
  std::size_t first = path.find_first_not_of('/');
  std::string_view stripped = first == std::string_view::npos ? std::string_view{} : path.substr(first);

  const std::string_view candidates[] = {stripped.empty() ? kIndex : stripped, kIndex};
  for (std::string_view candidate : candidates) {
    std::string key(candidate);
    for (char& c : key) {
      if (c == '\\') c = '/';
    }
    const WebAsset* asset = find_web_asset_in(table, key);
    if (!asset) continue;
    std::string_view type = kOctetStream;
    if (auto ext = extension_of(key); !ext.empty()) {
      if (auto m = mime_for_extension(ext)) type = *m;  // ignores case
    }
    return WebUiAnswer{
        .status = 200,
        .content_type = type,
        .cache_control = candidate == kIndex ? kNoStore : kImmutable,
        .body = asset->data,
    };
  }
  return WebUiAnswer{
      .status = 200,
      .content_type = "text/html; charset=utf-8",
      .cache_control = std::nullopt,
      .body = bytes_of(generated::missing_page),
  };
}

WebUiAnswer serve_web_ui(std::string_view path) { return serve_web_ui_from(web_ui_assets(), path); }

}  // namespace harbolite

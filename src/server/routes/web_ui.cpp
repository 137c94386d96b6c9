/*
 * Serves the embedded web app from a table of assets sorted by path. Leading slashes are stripped
 * from the request path and backslashes become slashes. The file is looked up first, then
 * index.html, so unknown paths reach the client-side router. If the table has no index.html
 * either, a built-in page is sent. accepts_gzip reads Accept-Encoding weights to decide whether a
 * file's prebuilt gzip copy may be sent. Anything served as index.html gets no-store, and every
 * other file is cached as immutable.
 */
#include "server/routes/web_ui.hpp"

#include <string>

#include "app/texts.hpp"
#include "core/mime.hpp"
#include "core/text.hpp"

namespace harbolite {
namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kNoStore = "no-cache, no-store";
// 31536000 seconds is 365 days.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The text after the last "." of the last path segment; empty when none.
std::string_view extension_of(std::string_view path) {
  // When there is no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is used.
  // For example, "a/b.tar.gz" gives "gz", and "v1.2/readme" gives an empty view.
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// A weight (RFC 9110 qvalue) above zero; a malformed one counts as zero.
bool positive_weight(std::string_view q) {
  // The accepted forms are "0" or "1", optionally followed by "." and up to three digits, which
  // makes at most five characters. "0.001" is positive, "0.000" is zero and "1.5" is malformed.
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return false;
  if (q.size() > 1 && q[1] != '.') return false;
  bool positive = q[0] == '1';
  // Digits start at index 2, after the leading digit and the dot; the min keeps substr from
  // throwing when q is the single character "0" or "1". After a leading "1", only zeros may
  // follow.
  for (char c : q.substr(std::min<std::size_t>(q.size(), 2))) {
    if (c < '0' || c > '9' || (q[0] == '1' && c != '0')) return false;
    positive = positive || c != '0';
  }
  return positive;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (std::string_view item : text::split(accept_encoding, ',')) {
    auto parts = text::split(item, ';');
    const std::string_view coding = text::trim_ows(parts[0]);
    bool wanted = true;
    // When a coding has several q parameters, the last one decides.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string_view param = text::trim_ows(parts[i]);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        wanted = positive_weight(text::trim_ows(param.substr(2)));
      }
    }
    if (text::iequals(coding, "gzip") || text::iequals(coding, "x-gzip")) {
      // Repeated gzip entries are ORed, so one positive weight is enough.
      gzip = gzip.value_or(false) || wanted;
    } else if (coding == "*") {
      any = any.value_or(false) || wanted;
    }
  }
  // An explicit gzip entry overrides "*": "gzip;q=0, *" refuses gzip, while "*" on its own allows
  // it. An empty header gives false.
  return gzip ? *gzip : any.value_or(false);
}

std::string_view web_ui_missing_page() { return generated::missing_page; }

WebUiAnswer serve_web_ui_from(std::span<const WebAsset> table, std::string_view path, bool gzip) {
  std::size_t first = path.find_first_not_of('/');
  // A path made only of slashes, such as "///", becomes empty and is served index.html.
  std::string_view stripped = first == std::string_view::npos ? std::string_view{} : path.substr(first);

  // A request for index.html itself tries the same key twice; the second lookup only repeats the
  // first.
  const std::string_view candidates[] = {stripped.empty() ? kIndex : stripped, kIndex};
  for (std::string_view candidate : candidates) {
    std::string key(candidate);
    for (char& c : key) {
      // Backslashes become slashes, so "css\app.css" finds the table entry "css/app.css".
      if (c == '\\') c = '/';
    }
    const WebAsset* asset = find_web_asset_in(table, key);
    if (!asset) continue;
    std::string_view type = kOctetStream;
    if (auto ext = extension_of(key); !ext.empty()) {
      if (auto m = mime_for_extension(ext)) type = *m;  // ignores case
    }
    // Compressed when the web app was built, never per request.
    const bool encoded = gzip && !asset->gzip.empty();
    return WebUiAnswer{
        .status = 200,
        .content_type = type,
        .cache_control = candidate == kIndex ? kNoStore : kImmutable,
        .content_encoding = encoded ? std::optional<std::string_view>("gzip") : std::nullopt,
        .varies_by_encoding = !asset->gzip.empty(),
        .body = encoded ? asset->gzip : asset->data,
    };
  }
  // This answer is reached only when neither the path nor index.html is in the table. It has no
  // cache header and no Vary.
  return WebUiAnswer{
      .status = 200,
      .content_type = "text/html; charset=utf-8",
      .cache_control = std::nullopt,
      .content_encoding = std::nullopt,
      .body = bytes_of(generated::missing_page),
  };
}

// The same lookup, over the asset table built into the program.
WebUiAnswer serve_web_ui(std::string_view path, bool gzip) { return serve_web_ui_from(web_ui_assets(), path, gzip); }

}  // namespace harbolite

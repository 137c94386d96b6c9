#include "server/routes/web_ui.hpp"

#include <string>

#include "core/mime.hpp"

namespace harbolite {
namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kNoStore = "no-cache, no-store";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

constexpr std::string_view kMissingPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Harbolite - 前端未构建</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; align-items: center; justify-content: center;
    background: linear-gradient(180deg, #e0f7fa 0%, #ffffff 100%);
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif;
    color: #334155;
  }
  .card {
    box-sizing: border-box; width: calc(100% - 32px); max-width: 460px; padding: 28px 28px 24px;
    background: #fff; border-radius: 14px; box-shadow: 0 12px 32px rgba(14, 165, 233, .15);
  }
  h1 { margin: 0 0 14px; font-size: 20px; color: #0f172a; display: flex; align-items: center; gap: 10px; }
  .tag { font-size: 12px; font-weight: 500; padding: 2px 8px; border-radius: 999px; background: #ecfeff; color: #0891b2; }
  p { margin: 8px 0; font-size: 14px; line-height: 1.6; }
  code { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; background: #f1f5f9; padding: 1px 5px; border-radius: 4px; }
</style>
</head>
<body>
<div class="card">
  <h1>Harbolite <span class="tag">前端未构建</span></h1>
  <p>服务已在运行，但找不到构建好的网页界面（web/dist）。</p>
  <p>请在项目根目录执行一次 <code>./scripts/build</code>（先构建网页界面，再编译程序）。开发时也可以在另一个终端中运行 <code>cd web &amp;&amp; npm run build -- --watch</code> 持续构建网页界面，再重新编译程序。</p>
  <p>网页界面在编译时嵌入程序：重新启动 Harbolite 后刷新本页即可。</p>
</div>
</body>
</html>
)html";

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

std::string_view web_ui_missing_page() { return kMissingPage; }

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
      .body = bytes_of(kMissingPage),
  };
}

WebUiAnswer serve_web_ui(std::string_view path) { return serve_web_ui_from(web_ui_assets(), path); }

}  // namespace harbolite

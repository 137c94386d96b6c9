#pragma once
// The two embedded copies of the built web application (web/dist), generated
// at build time by tools/embed_assets:
//  - web_ui_assets: what the LAN server hands to browsers, raw bytes (and a
//    gzip copy), sorted by path (no leading "/") in byte order so lookups bisect.
//  - window_assets: what the desktop window loads, Brotli-compressed, keyed by
//    path with a leading "/".
// A build without web/dist has both tables empty.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbolite {

struct WebAsset {
  std::string_view path;
  std::optional<std::uint64_t> created;
  std::optional<std::uint64_t> modified;
  std::array<std::uint8_t, 32> hash;  // SHA-256 of data
  std::span<const std::uint8_t> data;
  // The same bytes gzip-compressed at build time; empty when that is not
  // smaller (the file then always goes out as it is).
  std::span<const std::uint8_t> gzip = {};
};

struct WindowAsset {
  std::string_view key;
  std::size_t size;  // decompressed
  std::span<const std::uint8_t> compressed;
};

std::span<const WebAsset> web_ui_assets();

// Exact, case-sensitive lookup of a path without a leading "/".
const WebAsset* find_web_ui_asset(std::string_view path);
// The same search over any table sorted by path (tests hand in their own).
const WebAsset* find_web_asset_in(std::span<const WebAsset> table, std::string_view path);

// The decompressed bytes of the window asset with exactly this key, or nothing.
std::optional<std::string> window_asset(std::string_view key);
std::span<const WindowAsset> window_asset_table();
std::vector<std::string_view> window_asset_keys();

// Content-security-policy source forms ('sha256-<base64>') of the page's
// scripts: the inline scripts of index.html when it has any, otherwise the
// built script files in path order. No policy uses them; the context carries them.
std::span<const std::string_view> script_hashes();

}  // namespace harbolite

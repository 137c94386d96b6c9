#include "app/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace harbolite {

// Defined in the source that tools/embed_assets generates from web/dist.
namespace generated {
std::span<const WebAsset> web_ui_table();
std::span<const WindowAsset> window_table();
std::span<const std::string_view> script_hash_table();
}  // namespace generated

std::span<const WebAsset> web_ui_assets() { return generated::web_ui_table(); }

const WebAsset* find_web_asset_in(std::span<const WebAsset> table, std::string_view path) {
  // string_view compares bytes as unsigned char: the generator's sort order.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const WebAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

const WebAsset* find_web_ui_asset(std::string_view path) { return find_web_asset_in(web_ui_assets(), path); }

std::span<const WindowAsset> window_asset_table() { return generated::window_table(); }

std::optional<std::string> window_asset(std::string_view key) {
  for (const auto& a : window_asset_table()) {
    if (a.key != key) continue;
    std::string out(a.size, '\0');
    std::size_t n = out.size();
    auto rc = BrotliDecoderDecompress(a.compressed.size(), a.compressed.data(), &n,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    // The data was made by our own generator; a mismatch means a broken build.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != a.size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string_view> window_asset_keys() {
  std::vector<std::string_view> keys;
  for (const auto& a : window_asset_table()) keys.push_back(a.key);
  return keys;
}

std::span<const std::string_view> script_hashes() { return generated::script_hash_table(); }

}  // namespace harbolite

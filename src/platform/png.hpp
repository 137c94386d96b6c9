#pragma once
// Writing an RGBA image as a PNG file. Each platform has its own encoder
// (linux/png.cpp on libpng, windows/png.cpp on WIC).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace harbolite::platform {

// Writes an 8-bit RGBA (straight alpha) PNG of width x height to `path`,
// replacing what is there, with the encoder's default compression and filters.
// Row y starts at pixels + y * stride; each row holds width * 4 bytes. The
// image goes to partial_path_for(path) first and is renamed into place when
// complete: on failure nothing new is left behind and an earlier file at
// `path` is untouched. The error is the failing step's description.
std::expected<void, std::string> write_png_rgba(const std::filesystem::path& path, std::uint32_t width,
                                                std::uint32_t height, const std::uint8_t* pixels, std::size_t stride);

// The file the image is written to before it is renamed to `path`.
inline std::filesystem::path partial_path_for(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += ".partial";
  return p;
}

}  // namespace harbolite::platform

#pragma once
// Writing an RGBA image as a PNG file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace harbolite::commands {

// Creates (or truncates) `path` and writes an 8-bit RGBA PNG of width x height
// with the encoder's default compression and filters. Row y starts at
// pixels + y * stride; each row holds width * 4 bytes. Output goes through one
// 8192-byte buffer. The error is the failing step's description.
std::expected<void, std::string> write_png_rgba(const std::filesystem::path& path, std::uint32_t width,
                                                std::uint32_t height, const std::uint8_t* pixels, std::size_t stride);

}  // namespace harbolite::commands

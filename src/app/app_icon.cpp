#include "app/app_context.hpp"

namespace harbolite {
namespace {

// A small anchor, the harbour's mark, on a transparent background.
// '#' full colour, '+' half-transparent edge, '.' transparent.
constexpr std::array<std::string_view, kIconSide> kPicture = {
    "................", "......+##+......", ".....##++##.....", ".....#+..+#.....",
    ".....##++##.....", "......+##+......", "...+########+...", "...+########+...",
    ".......##.......", ".+#....##....#+.", ".###...##...###.", "..##+..##..+##..",
    "..+###+##+###+..", "....+######+....", "......+##+......", "................",
};

// #0ea5e9, the accent cyan of the web app.
constexpr std::uint8_t kR = 0x0e, kG = 0xa5, kB = 0xe9;

constexpr Icon draw() {
  Icon icon;
  for (std::size_t y = 0; y < kIconSide; ++y) {
    for (std::size_t x = 0; x < kIconSide; ++x) {
      char c = kPicture[y][x];
      std::size_t at = (y * kIconSide + x) * 4;
      std::uint8_t alpha = c == '#' ? 0xff : c == '+' ? 0x80 : 0x00;
      icon.rgba[at + 0] = alpha ? kR : 0;
      icon.rgba[at + 1] = alpha ? kG : 0;
      icon.rgba[at + 2] = alpha ? kB : 0;
      icon.rgba[at + 3] = alpha;
    }
  }
  return icon;
}

constexpr Icon kIcon = draw();

}  // namespace

const Icon& app_icon() { return kIcon; }

}  // namespace harbolite

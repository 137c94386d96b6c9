#pragma once
// The application context: everything fixed at build time that the desktop
// framework needs (product metadata, the one window, the default icon, the
// grant of page operations, the window's copy of the web app). Built once at
// start-up, on a thread of its own.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harbolite {

struct ProductInfo {
  std::string_view name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
};

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // a key of window_assets without its leading "/"
  std::string_view title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width, min_height;
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool drag_drop_enabled = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool javascript_enabled = true;
};

// One facility of the desktop framework and the operations of it named here.
struct FacilityOps {
  std::string_view facility;
  std::span<const std::string_view> ops;
};

// What the page in the window may call. The program's own commands are all
// allowed; of the framework's facilities exactly `facilities`.
struct Grant {
  std::string_view window_label;  // exact match, no wildcards
  std::span<const FacilityOps> facilities;
  std::span<const std::string_view> opener_url_patterns;  // "*" matches any run of characters
  std::span<const std::string_view> fs_paths;             // empty: no path is reachable
};

inline constexpr std::size_t kIconSide = 16;
inline constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;  // RGBA, rows top to bottom

struct Icon {
  std::uint32_t width = kIconSide;
  std::uint32_t height = kIconSide;
  std::array<std::uint8_t, kIconBytes> rgba{};  // straight (not premultiplied) alpha
};

struct AppContext {
  ProductInfo product;
  WindowConfig window;
  Icon app_icon;
  // The window's copy of the web app: key with a leading "/" -> bytes.
  std::optional<std::string> (*window_asset)(std::string_view key) = nullptr;
};

AppContext build_app_context();

// Runs build_app_context on a thread with an 8 MiB stack and waits for it.
// Failing to create the thread is fatal.
AppContext build_app_context_on_thread();

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The default window and tray icon.
const Icon& app_icon();

// True when the page may call `op` of the framework facility `facility`.
bool grant_allows(std::string_view facility, std::string_view op);
// True when the page may ask the opener facility to open this URL.
bool opener_url_allowed(std::string_view url);
// True when the grant covers the window with this label.
bool grant_covers_window(std::string_view label);

// Glob match where "*" stands for any run of characters (none included);
// every other character matches itself, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace harbolite

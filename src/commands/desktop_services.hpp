#pragma once
// What the commands need of the desktop shell. The window implements it; the
// headless host passes none, and every command then behaves as it does when the
// window, the tray or the clipboard is absent.
//
// Every member is called on the thread that delivers inline commands (the GTK
// main thread in the window), so implementations may call GTK directly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace harbolite::commands {

struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;            // bytes per row, at least width * 4
  std::vector<std::uint8_t> pixels;  // 8-bit RGBA, not premultiplied, `stride` bytes per row
};

// The tray texts decided by update_tray_status, applied by the shell at once.
struct TrayStatus {
  std::string status_text;
  std::string open_text;
  bool open_enabled = false;
  std::string tooltip;
  std::string share_url;  // stored unshortened; the "open_browser" item opens it
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Window "main": show, un-minimise, focus. No window: success.
  virtual std::expected<void, std::string> show_main_window() = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void request_exit(int code) = 0;

  // False when the tray was never built (no TrayState): nothing changes.
  virtual bool update_tray(const TrayStatus& status) = 0;

  // An error means "no usable image" / "no text"; the message is for logs.
  virtual std::expected<ClipboardImage, std::string> clipboard_image() = 0;
  virtual std::expected<std::string, std::string> clipboard_text() = 0;

  // Open the system file manager on the folder of `canonical_path` with the file selected.
  virtual std::expected<void, std::string> reveal_in_file_manager(const std::string& canonical_path) = 0;
  // Open a URL with the system's default handler.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  // The access password in the protected per-user store. get: none when nothing is stored.
  virtual std::expected<std::optional<std::string>, std::string> credential_get() = 0;
  // An empty password removes the stored one.
  virtual std::expected<void, std::string> credential_set(const std::string& password) = 0;
};

}  // namespace harbolite::commands

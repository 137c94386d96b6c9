// What the commands reach of the window, the tray and the desktop pieces.
#include "desktop/clipboard.hpp"
#include "desktop/credentials.hpp"
#include "desktop/file_manager.hpp"
#include "desktop/opener.hpp"
#include "shell/shell.hpp"

namespace harbolite {
namespace {

// Holds only a reference to the App, so the App must outlive it; each method either calls into the
// App or passes straight through to a desktop:: free function and returns its result unchanged.
class ShellServices final : public commands::DesktopServices {
 public:
  explicit ShellServices(desktop::App& app) : app_(app) {}

  std::expected<void, std::string> show_main_window() override {
    // The harbolite:: qualifier is needed because the member of the same name would otherwise hide
    // the free function. That function returns quietly when no "main" window exists, so this
    // answers success even then.
    harbolite::show_main_window(app_);
    return {};
  }
  void request_exit(int code) override { app_.request_exit(code); }
  // False only when the App holds no tray state, as after build_tray failed in setup_shell;
  // otherwise the labels, the open item's sensitivity, the tooltip and the share URL are all
  // applied.
  bool update_tray(const commands::TrayStatus& status) override {
    auto* tray = app_.tray_state();
    if (!tray) return false;
    apply_tray_status(*tray, status);
    return true;
  }
  std::expected<commands::ClipboardImage, std::string> clipboard_image() override {
    return desktop::read_clipboard_image();
  }
  std::expected<std::string, std::string> clipboard_text() override { return desktop::read_clipboard_text(); }
  std::expected<void, std::string> reveal_in_file_manager(const std::string& canonical_path) override {
    return desktop::reveal_in_file_manager(canonical_path);
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    return desktop::open_with_default_handler(url);
  }
  std::expected<std::optional<std::string>, std::string> credential_get() override { return desktop::credential_get(); }
  std::expected<void, std::string> credential_set(const std::string& password) override {
    return desktop::credential_set(password);
  }

 private:
  desktop::App& app_;
};

}  // namespace

std::unique_ptr<commands::DesktopServices> make_desktop_services(desktop::App& app) {
  return std::make_unique<ShellServices>(app);
}

}  // namespace harbolite

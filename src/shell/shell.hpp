#pragma once
// The shell's hooks: set-up (tray, its state, the autostart refresh), the
// window's close, the tray's clicks and menu, and showing the window.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/desktop_services.hpp"
#include "desktop/app.hpp"

namespace harbolite {

void setup_shell(desktop::App& app);
bool handle_window_event(desktop::App& app, std::string_view label, desktop::WindowEvent event);
void show_main_window(desktop::App& app);

// Rewrites an enabled autostart entry unless this process was started by it.
void refresh_autostart_args(const std::vector<std::string>& process_args);

// Builds the tray (menu and icon); the handles of the status and open items.
std::expected<std::unique_ptr<desktop::TrayState>, std::string> build_tray(desktop::App& app);
// True when a tray host shows our icon.
bool tray_is_shown(desktop::App& app);
// While a tray host is there but has not embedded our icon yet (the first
// moments after start): runs `then` once it has, or after a short wait, and
// answers true. False, and nothing runs, otherwise.
bool after_tray_embedding(desktop::App& app, void (*then)(desktop::App&));
void apply_tray_status(desktop::TrayState& tray, const commands::TrayStatus& status);

struct TrayIconEvent {
  unsigned button = 0;
  bool released = false;
};
void handle_tray_icon_event(desktop::App& app, const TrayIconEvent& event);
void handle_tray_menu_event(desktop::App& app, std::string_view id);

// The window's implementation of what the commands need of the desktop.
std::unique_ptr<commands::DesktopServices> make_desktop_services(desktop::App& app);

}  // namespace harbolite

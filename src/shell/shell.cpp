#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include "core/log.hpp"
#include "desktop/opener.hpp"
#include "platform/platform.hpp"

namespace harbolite {

void setup_shell(desktop::App& app) {
  if (auto tray = build_tray(app)) {
    app.manage_tray_state(std::move(*tray));
  } else {
    log::warn(log::target::lib, "build tray failed: {}", tray.error());
  }
  refresh_autostart_args(app.process_args());
}

void refresh_autostart_args(const std::vector<std::string>& process_args) {
  auto enabled = platform::autostart_is_enabled();
  if (!enabled || !*enabled) return;  // an unreadable entry counts as not enabled
  for (const auto& a : process_args)
    if (a == platform::kAutostartFlag) return;
  auto exe = platform::self_exe();
  if (!exe) {
    log::warn(log::target::lib, "refresh autostart args failed: cannot read {}", exe.error());
    return;
  }
  (void)platform::autostart_disable();
  if (auto r = platform::autostart_enable(*exe); r) {
    log::info(log::target::lib, "autostart args refreshed for next boot");
  } else {
    log::warn(log::target::lib, "refresh autostart args failed: {}", r.error());
  }
}

namespace {

void close_main_window(desktop::App& app) {
  GtkWidget* w = app.window("main");
  if (!w) return;
  // A desktop without a tray host would leave a hidden window out of reach for
  // good: there it is minimised instead.
  if (!tray_is_shown(app)) {
    log::info(log::target::lib, "no tray to return from: window minimised instead of hidden");
    gtk_window_iconify(GTK_WINDOW(w));
    return;
  }
  gtk_widget_hide(w);
}

}  // namespace

bool handle_window_event(desktop::App& app, std::string_view label, desktop::WindowEvent event) {
  if (event != desktop::WindowEvent::close_requested || label != "main") return false;
  if (!app.window(label)) return true;
  // The tray host embeds the icon a moment after the window maps: a close
  // clicked before then is decided once the icon is in (or surely is not).
  if (!tray_is_shown(app) && after_tray_embedding(app, close_main_window)) {
    log::info(log::target::lib, "close waits for the tray icon to be embedded");
    return true;
  }
  close_main_window(app);
  return true;
}

void show_main_window(desktop::App& app) {
  GtkWidget* w = app.window("main");
  if (!w) return;
  gtk_widget_show(w);
  gtk_window_deiconify(GTK_WINDOW(w));
  gtk_window_present_with_time(GTK_WINDOW(w), gtk_get_current_event_time());
}

void handle_tray_icon_event(desktop::App& app, const TrayIconEvent& event) {
  if (event.button == 1 && event.released) show_main_window(app);
}

void handle_tray_menu_event(desktop::App& app, std::string_view id) {
  if (id == "show") return show_main_window(app);
  if (id == "quit") return app.request_exit(0);
  if (id == "open_browser") {
    auto* tray = app.tray_state();
    if (!tray) return;
    std::string url;
    {
      std::lock_guard l(tray->share_url_mu);
      url = tray->share_url;
    }
    if (!url.empty()) (void)desktop::open_with_default_handler(url);
  }
}

}  // namespace harbolite

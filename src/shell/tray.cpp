// The tray icon through GtkStatusIcon (XEmbed trays): it alone offers the
// left-click release and right-button menu the shell wants.
#include <cstring>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "shell/shell.hpp"

// Last: Xlib's macros (None, Bool, Status) would reach everything after them.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace harbolite {
namespace {

struct MenuHit {
  desktop::App* app;
  const char* id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* hit = static_cast<MenuHit*>(data);
  handle_tray_menu_event(*hit->app, hit->id);
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  handle_tray_icon_event(*static_cast<desktop::App*>(data), {ev->button, ev->type == GDK_BUTTON_RELEASE});
  return FALSE;
}

void on_popup(GtkStatusIcon*, guint, guint, gpointer menu) { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); }

GtkWidget* add_item(GtkWidget* menu, desktop::App& app, const char* id, const char* text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  gtk_widget_set_name(item, id);
  gtk_widget_set_sensitive(item, enabled);
  auto* hit = new MenuHit{&app, id};  // lives as long as the menu
  g_signal_connect(item, "activate", G_CALLBACK(on_item), hit);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// The name trays sort by, as the icon's window class. gtk_status_icon_set_name
// would hide, unrealize and show again an icon that has already asked a tray
// to dock it, and GDK answers that remap with an assertion failure; set on its
// X window the class needs no remap.
void name_tray_window(GtkStatusIcon* tray, const char* name) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  ::Window xid = gtk_status_icon_get_x11_window_id(tray);
  if (!xid) return;
  std::string res = name;
  XClassHint hint{res.data(), res.data()};
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), xid, &hint);
}

}  // namespace

std::expected<std::unique_ptr<desktop::TrayState>, std::string> build_tray(desktop::App& app) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected(std::string("cannot create the tray menu"));
  auto state = std::make_unique<desktop::TrayState>();
  state->status_item = add_item(menu, app, "status", "○ 服务已停止", false);
  state->open_item = add_item(menu, app, "open_browser", "打开分享页", false);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, app, "show", "显示主窗口", true);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, app, "quit", "完全退出", true);
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);  // kept with the tray for the life of the process

  const Icon& icon = app.context().app_icon;
  if (icon.width == 0 || icon.height == 0) return std::unexpected(std::string("the application has no icon"));
  // The pixbuf copies the pixels: the tray keeps its own image.
  GdkPixbuf* pix =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height));
  if (!pix) return std::unexpected(std::string("cannot create the tray image"));
  int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  for (std::uint32_t row = 0; row < icon.height; ++row)
    std::memcpy(px + static_cast<std::size_t>(row) * stride, icon.rgba.data() + row * icon.width * 4, icon.width * 4);

  GtkStatusIcon* tray = gtk_status_icon_new_from_pixbuf(pix);
  g_object_unref(pix);
  if (!tray) return std::unexpected(std::string("cannot create the tray icon"));
  name_tray_window(tray, "harbolite-tray");
  gtk_status_icon_set_title(tray, std::string(app.context().product.name).c_str());
  gtk_status_icon_set_tooltip_text(tray, "Harbolite - 未开启");
  g_signal_connect(tray, "button-release-event", G_CALLBACK(on_release), &app);
  g_signal_connect(tray, "popup-menu", G_CALLBACK(on_popup), menu);
  gtk_status_icon_set_visible(tray, TRUE);
  state->icon = tray;
  return state;
}

bool tray_is_shown(desktop::App& app) {
  auto* tray = app.tray_state();
  return tray && tray->icon && gtk_status_icon_is_embedded(tray->icon);
}

namespace {

// Long enough for a tray host on a busy machine; short enough that a window
// with no tray to come is minimised while the user still waits for it.
constexpr guint kEmbedWaitMs = 3000;

// A tray host owns the system tray selection of our screen.
bool tray_host_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                            gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

void settle_embedding(desktop::App& app) {
  auto* tray = app.tray_state();
  if (!tray || !tray->after_embedding) return;
  auto then = std::exchange(tray->after_embedding, nullptr);
  if (tray->embed_handler) g_signal_handler_disconnect(tray->icon, std::exchange(tray->embed_handler, 0));
  if (tray->wait_timer) g_source_remove(std::exchange(tray->wait_timer, 0));
  then(app);
}

void on_embedded_changed(GObject*, GParamSpec*, gpointer data) {
  auto& app = *static_cast<desktop::App*>(data);
  if (tray_is_shown(app)) settle_embedding(app);
}

gboolean on_embed_wait_over(gpointer data) {
  auto& app = *static_cast<desktop::App*>(data);
  if (auto* tray = app.tray_state()) tray->wait_timer = 0;  // this source ends here
  settle_embedding(app);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool after_tray_embedding(desktop::App& app, void (*then)(desktop::App&)) {
  auto* tray = app.tray_state();
  if (!tray || !tray->icon || tray_is_shown(app)) return false;
  if (tray->after_embedding) return true;  // already waiting: the first request decides
  if (!gtk_status_icon_get_visible(tray->icon) || !tray_host_present()) return false;
  tray->after_embedding = then;
  tray->embed_handler = g_signal_connect(tray->icon, "notify::embedded", G_CALLBACK(on_embedded_changed), &app);
  tray->wait_timer = g_timeout_add(kEmbedWaitMs, on_embed_wait_over, &app);
  return true;
}

void apply_tray_status(desktop::TrayState& tray, const commands::TrayStatus& status) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray.status_item), status.status_text.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray.open_item), status.open_text.c_str());
  gtk_widget_set_sensitive(tray.open_item, status.open_enabled);
  if (tray.icon) gtk_status_icon_set_tooltip_text(tray.icon, status.tooltip.c_str());
  std::lock_guard l(tray.share_url_mu);
  tray.share_url = status.share_url;
}

}  // namespace harbolite

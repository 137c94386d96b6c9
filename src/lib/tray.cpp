// The tray icon through GtkStatusIcon (XEmbed trays): it alone offers the
// left-click release and right-button menu the shell wants.
#include <cstring>

#include <gtk/gtk.h>

#include "lib/shell.hpp"

namespace harbolite {
namespace {

// Context for a menu item's activate signal: the app to notify and the item id handed to
// handle_tray_menu_event; id points at the text passed to add_item, so it must outlive the menu.
struct MenuHit {
  desktop::App* app;
  const char* id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* hit = static_cast<MenuHit*>(data);
  handle_tray_menu_event(*hit->app, hit->id);
}

// Passes each button release on the icon, with its button number and whether it really is a
// release, to handle_tray_icon_event; returning FALSE lets GTK keep propagating the event.
gboolean on_release(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  handle_tray_icon_event(*static_cast<desktop::App*>(data), {ev->button, ev->type == GDK_BUTTON_RELEASE});
  return FALSE;
}

// Shows the menu built in build_tray at the pointer; the button and time the signal supplies are
// ignored.
void on_popup(GtkStatusIcon*, guint, guint, gpointer menu) {
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

// Builds a labelled item, names its widget after id, sets whether it can be clicked, routes its
// activate signal to on_item and appends it to menu.
GtkWidget* add_item(GtkWidget* menu, desktop::App& app, const char* id, const char* text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  gtk_widget_set_name(item, id);
  gtk_widget_set_sensitive(item, enabled);
  auto* hit = new MenuHit{&app, id};  // lives as long as the menu
  g_signal_connect(item, "activate", G_CALLBACK(on_item), hit);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

std::expected<std::unique_ptr<desktop::TrayState>, std::string> build_tray(desktop::App& app) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected(std::string("cannot create the tray menu"));
  auto state = std::make_unique<desktop::TrayState>();
  // The status and open-share items start disabled; apply_tray_status later relabels both and
  // decides whether the open item can be clicked.
  state->status_item = add_item(menu, app, "status", "○ 服务已停止", false);
  state->open_item = add_item(menu, app, "open_browser", "打开分享页", false);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, app, "show", "显示主窗口", true);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, app, "quit", "完全退出", true);
  gtk_widget_show_all(menu);
  // Sinks the floating reference of the unparented menu so the process owns it and the menu
  // survives after this function returns.
  g_object_ref_sink(menu);  // kept with the tray for the life of the process

  const Icon& icon = app.context().app_icon;
  // A zero width or height leaves no image to show, so the tray is refused.
  if (icon.width == 0 || icon.height == 0) return std::unexpected(std::string("the application has no icon"));
  // The pixbuf copies the pixels: the tray keeps its own image.
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height));
  if (!pix) return std::unexpected(std::string("cannot create the tray image"));
  // Rows are copied one at a time because the pixbuf's rowstride may be wider than width times
  // four; a 16-pixel icon takes 64 bytes from each source row and places them at the start of each
  // destination row.
  int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  for (std::uint32_t row = 0; row < icon.height; ++row)
    std::memcpy(px + static_cast<std::size_t>(row) * stride, icon.rgba.data() + row * icon.width * 4, icon.width * 4);

  GtkStatusIcon* tray = gtk_status_icon_new_from_pixbuf(pix);
  // The status icon holds its own reference to the pixbuf, so the local one is dropped here.
  g_object_unref(pix);
  if (!tray) return std::unexpected(std::string("cannot create the tray icon"));
  gtk_status_icon_set_name(tray, "harbolite-tray");
  gtk_status_icon_set_title(tray, std::string(app.context().product.name).c_str());
  gtk_status_icon_set_tooltip_text(tray, "Harbolite - 未开启");
  // Releases reach on_release with the app; the popup-menu signal shows the menu sunk above.
  g_signal_connect(tray, "button-release-event", G_CALLBACK(on_release), &app);
  g_signal_connect(tray, "popup-menu", G_CALLBACK(on_popup), menu);
  gtk_status_icon_set_visible(tray, TRUE);
  state->icon = tray;
  return state;
}

// True only when a tray state and icon exist and a system tray has actually embedded the icon.
bool tray_is_shown(desktop::App& app) {
  auto* tray = app.tray_state();
  return tray && tray->icon && gtk_status_icon_is_embedded(tray->icon);
}

// Updates both labels, the open item's sensitivity and the tooltip; share_url is written under
// share_url_mu so readers taking that mutex never see a half-written string.
void apply_tray_status(desktop::TrayState& tray, const commands::TrayStatus& status) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray.status_item), status.status_text.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray.open_item), status.open_text.c_str());
  gtk_widget_set_sensitive(tray.open_item, status.open_enabled);
  if (tray.icon) gtk_status_icon_set_tooltip_text(tray.icon, status.tooltip.c_str());
  std::lock_guard l(tray.share_url_mu);
  tray.share_url = status.share_url;
}

}  // namespace harbolite

/*
 * Turns GTK drag signals on the web view into drag-drop events for the page, with paths read from
 * a text/uri-list request. One DropState per view tracks the current drag context. The first
 * motion of a new context requests its URIs, and the data callback sends enter when they arrive.
 * Leave is put off to an idle callback, so a following motion or drop can cancel it.
 */
#include "desktop/drop.hpp"

#include <gtk/gtk.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/app.hpp"

namespace harbolite::desktop {
namespace {

// One drag in progress over the view. GTK sends drag-leave right before
// drag-drop, so a leave is only reported when no drop follows it.
struct DropState {
  App* app;
  GdkDragContext* current = nullptr;  // the drag we have seen enter
  // Set once enter has gone out for current; over and leave are sent only after that.
  bool entered = false;
  // Marks the next data callback as belonging to a drop rather than to a first motion.
  bool dropping = false;
  // GLib source id of the queued fire_leave, or 0 when none is pending.
  guint pending_leave = 0;
  double x = 0, y = 0;
};

std::vector<std::string> paths_of(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (!file) continue;  // not a local file
    std::string path(file);
    g_free(file);
    // Non-UTF-8 names are skipped with a warning, and the remaining paths keep their order.
    if (!utf8::valid(path)) {
      log::warn(log::target::lib, "dropped file name is not UTF-8, left out");
      continue;
    }
    out.push_back(std::move(path));
  }
  g_strfreev(uris);
  return out;
}

void cancel_leave(DropState& s) {
  if (!s.pending_leave) return;
  g_source_remove(s.pending_leave);
  s.pending_leave = 0;
}

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  cancel_leave(s);
  s.x = x;
  s.y = y;
  if (s.current != ctx) {
    // A new drag: ask for its files; "enter" goes out when they arrive.
    s.current = ctx;
    s.entered = false;
    s.dropping = false;
    gtk_drag_get_data(w, ctx, uri_list(), time);
  } else if (s.entered) {
    s.app->emit_event("drag-drop", drop_payload("over", nullptr, &s.x, &s.y));
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean fire_leave(gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  // Cleared first because returning G_SOURCE_REMOVE ends this source, so cancel_leave must not
  // remove it again.
  s.pending_leave = 0;
  if (s.entered) s.app->emit_event("drag-drop", drop_payload("leave", nullptr, nullptr, nullptr));
  s.current = nullptr;
  s.entered = false;
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* w, GdkDragContext*, guint, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  // At most one idle leave is queued; a motion or drop before it runs cancels it.
  if (!s.pending_leave) s.pending_leave = g_idle_add(fire_leave, data);
  // Stopping emission keeps the view's own drag-leave handler from running.
  g_signal_stop_emission_by_name(w, "drag-leave");
}

gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  cancel_leave(s);
  s.current = ctx;
  s.dropping = true;
  s.x = x;
  s.y = y;
  gtk_drag_get_data(w, ctx, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  g_signal_stop_emission_by_name(w, "drag-data-received");
  auto paths = paths_of(sel);
  if (s.dropping) {
    if (!s.entered) s.app->emit_event("drag-drop", drop_payload("enter", &paths, &s.x, &s.y));
    s.app->emit_event("drag-drop", drop_payload("drop", &paths, &s.x, &s.y));
    // The drop counts as successful only when at least one usable local path came through.
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    s.current = nullptr;
    s.entered = false;
    s.dropping = false;
    return;
  }
  // Data for a context that is no longer current, or data arriving after enter, sends nothing.
  if (ctx == s.current && !s.entered) {
    s.entered = true;
    s.app->emit_event("drag-drop", drop_payload("enter", &paths, &s.x, &s.y));
  }
}

}  // namespace

// Builds, for example, {"type":"drop","paths":["/a"],"position":{"x":10,"y":20}}. Paths are
// omitted when the pointer is null, and position unless both x and y are given.
std::string drop_payload(const char* type, const std::vector<std::string>* paths, const double* x, const double* y) {
  std::string out = "{\"type\":";
  json::append_string(out, type);
  if (paths) {
    out += ",\"paths\":[";
    for (std::size_t i = 0; i < paths->size(); ++i) {
      if (i) out += ',';
      json::append_string(out, (*paths)[i]);
    }
    out += ']';
  }
  if (x && y) out += fmt::format(",\"position\":{{\"x\":{},\"y\":{}}}", *x, *y);
  out += '}';
  return out;
}

void install_file_drop(App& app, GtkWidget* view) {
  auto* s = new DropState{&app};  // lives as long as the view
  // Our handlers run before the view's own, which would otherwise open the file.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), s);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), s);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), s);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), s);
}

}  // namespace harbolite::desktop

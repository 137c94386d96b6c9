/*
 * Builds the fixed application context and holds the page's grant as compile-time tables:
 * per-facility lists of allowed operation names, URL patterns for the opener, and one window
 * label. grant_allows, opener_url_allowed and grant_covers_window each read only the single kGrant
 * constant, so they share no changing state and need no call order. build_app_context fills in
 * product data, the window settings, a copy of the icon and a pointer to the window-asset lookup.
 * build_app_context_on_thread runs that builder on a new thread with a set stack size, and the new
 * thread writes into the caller's AppContext, which is returned after the join.
 */
#include "app/app_context.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

#include "app/assets.hpp"
#include "core/version.hpp"

namespace harbolite {
namespace {

using Ops = std::string_view;

// Operation names are the facility's own words in snake case.
constexpr Ops kAppOps[] = {"bundle_type", "identifier",        "name",           "framework_version",
                           "version",     "register_listener", "remove_listener"};
constexpr Ops kAutostartOps[] = {"enable", "disable", "is_enabled"};
constexpr Ops kDialogOps[] = {"message", "open", "save"};
constexpr Ops kEventOps[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr Ops kFsOps[] = {
    "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next"};
constexpr Ops kImageOps[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr Ops kMenuOps[] = {"append",
                            "create_default",
                            "get",
                            "insert",
                            "is_checked",
                            "is_enabled",
                            "items",
                            "new",
                            "popup",
                            "prepend",
                            "remove",
                            "remove_at",
                            "set_accelerator",
                            "set_as_app_menu",
                            "set_as_help_menu",
                            "set_as_window_menu",
                            "set_as_windows_menu",
                            "set_checked",
                            "set_enabled",
                            "set_icon",
                            "set_text",
                            "text"};
constexpr Ops kOpenerOps[] = {"open_url", "reveal_item_in_dir"};
constexpr Ops kOsOps[] = {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"};
constexpr Ops kPathOps[] = {"basename", "dirname",   "extname", "is_absolute",
                            "join",     "normalize", "resolve", "resolve_directory"};
constexpr Ops kResourcesOps[] = {"close"};
constexpr Ops kStoreOps[] = {"clear",  "delete", "entries", "get",   "get_store", "has", "keys",
                             "length", "load",   "reload",  "reset", "save",      "set", "values"};
constexpr Ops kTrayOps[] = {"get_by_id",
                            "new",
                            "remove_by_id",
                            "set_icon",
                            "set_icon_as_template",
                            "set_menu",
                            "set_show_menu_on_left_click",
                            "set_temp_dir",
                            "set_title",
                            "set_tooltip",
                            "set_visible"};
constexpr Ops kWebviewOps[] = {"list_webviews", "toggle_devtools", "position", "size"};
constexpr Ops kWindowOps[] = {"available_monitors",
                              "close",
                              "current_monitor",
                              "cursor_position",
                              "list_windows",
                              "hide",
                              "inner_position",
                              "inner_size",
                              "toggle_maximize",
                              "is_always_on_top",
                              "is_closable",
                              "is_decorated",
                              "is_enabled",
                              "is_focused",
                              "is_fullscreen",
                              "is_maximizable",
                              "is_maximized",
                              "is_minimizable",
                              "is_minimized",
                              "is_resizable",
                              "is_visible",
                              "monitor_from_point",
                              "outer_position",
                              "outer_size",
                              "primary_monitor",
                              "scale_factor",
                              "set_focus",
                              "show",
                              "theme",
                              "title",
                              "unminimize"};

// Facility names are compared by exact equality, and grant_allows stops at the first entry with a
// matching name, so a second entry with the same facility name would never be consulted; an
// operation missing from its facility's list is refused.
constexpr FacilityOps kGranted[] = {
    {"app", kAppOps},   {"autostart", kAutostartOps}, {"dialog", kDialogOps},       {"event", kEventOps},
    {"fs", kFsOps},     {"image", kImageOps},         {"menu", kMenuOps},           {"opener", kOpenerOps},
    {"os", kOsOps},     {"path", kPathOps},           {"resources", kResourcesOps}, {"store", kStoreOps},
    {"tray", kTrayOps}, {"webview", kWebviewOps},     {"window", kWindowOps},
};

constexpr std::string_view kOpenerPatterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// fs_paths is left empty and only the window labelled "main" is covered; this constant is the sole
// source for the three grant queries below.
constexpr Grant kGrant{
    .window_label = "main",
    .facilities = kGranted,
    .opener_url_patterns = kOpenerPatterns,
    .fs_paths = {},
};

// min_width and min_height are assigned, so those optionals are engaged; the label must equal
// kGrant.window_label for grant_covers_window to hold for this window.
WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Harbolite 文件共享(局域网)";
  w.width = 880;
  w.height = 680;
  w.min_width = 720;
  w.min_height = 560;
  return w;  // every other setting keeps the defaults of WindowConfig
}

// pthread entry point: out is the caller's AppContext, assigned in place, so it must stay alive
// until the join in build_app_context_on_thread.
void* context_thread_main(void* out) {
  *static_cast<AppContext*>(out) = build_app_context();
  return nullptr;
}

}  // namespace

// Example: pattern "a*c" against "abxc". "a" matches; "*" sets star to 1 and resume to 1; "c"
// fails against "b", so p goes back to 2 and t to 2; "x" fails too, so t moves to 3; "c" then
// matches and the text ends with p at the end, giving true.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with backtracking to the last "*": linear for the
  // short patterns here and never recursive.
  std::size_t p = 0, t = 0;
  // star is the position of the last "*" seen and resume the text position that this "*" has
  // absorbed up to; while star is npos, any mismatch is final.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Let the last "*" take one more character and retry the rest of the pattern from just after
      // it.
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up: trailing "*"s, skipped above, match an empty run, so "http*" matches "http",
  // but any other leftover pattern character means no match.
  return p == pattern.size();
}

// Linear scan of the grant. An unknown facility and a known facility with an unlisted operation
// both give false; comparison is exact, so "Read_file" is refused.
bool grant_allows(std::string_view facility, std::string_view op) {
  for (const auto& f : kGrant.facilities) {
    if (f.facility != facility) continue;
    return std::ranges::find(f.ops, op) != f.ops.end();
  }
  return false;
}

// Gives false when no pattern matches; an empty URL matches only a pattern made entirely of "*".
bool opener_url_allowed(std::string_view url) {
  return std::ranges::any_of(kGrant.opener_url_patterns, [&](std::string_view p) { return glob_match(p, url); });
}

bool grant_covers_window(std::string_view label) { return label == kGrant.window_label; }

// The name, identifier and package name are string literals, the icon is copied by value and
// window_asset is a plain function pointer.
AppContext build_app_context() {
  AppContext ctx;
  ctx.product = ProductInfo{
      .name = "Harbolite",
      .version = kVersion,
      .identifier = "com.harbolite.desktop",
      .package_name = "harbolite",
  };
  ctx.window = main_window();
  ctx.app_icon = app_icon();
  ctx.window_asset = &window_asset;
  return ctx;
}

// ctx sits in this function's frame and is filled by the new thread; joining before the return is
// what makes reading it here valid.
AppContext build_app_context_on_thread() {
  AppContext ctx;
  pthread_t thread{};
  pthread_attr_t attr;
  // Each step runs only if the previous one returned 0. The attribute object is destroyed whether
  // or not the thread was created, and rc keeps the first failing code for the message below.
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread_main, &ctx);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    // Nothing can run without the context: end at once, unwinding nothing.
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  return ctx;
}

}  // namespace harbolite

/*
 * Builds and runs the single GTK window that hosts the web console. run opens the display,
 * create_window sets the window up from the context's WindowConfig and calls create_view, which
 * makes a WebKit context serving the embedded pages under the harbolite scheme with the bridge
 * installed; the set-up hook then runs and the GTK main loop turns until request_exit quits it.
 * Free callbacks get the App through their user data pointer. Showing a visible window is
 * deferred: the load, failure, web process, map and timeout signals all call show_when_ready,
 * whose pending flag makes the first of them win.
 */
#include "desktop/app.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "core/mime.hpp"
#include "core/version.hpp"
#include "desktop/bridge.hpp"
#include "desktop/drop.hpp"
#include "desktop/opener.hpp"
#include "platform/platform.hpp"

namespace harbolite::desktop {
namespace {

constexpr const char* kScheme = "harbolite";

// harbolite://localhost/PATH from the embedded copy of the web app.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/" + std::string(app->context().window.url);
  std::optional<std::string> bytes;
  // A context without an asset callback answers every path as not found.
  if (app->context().window_asset) bytes = app->context().window_asset(path);
  if (!bytes) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes move to the heap so GBytes can point into them without a copy; the free function
  // deletes the string when the last reference to the bytes goes.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* in = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(gbytes)));
  // The content type comes from the path's extension only; an unknown or missing one is served as
  // application/octet-stream.
  webkit_uri_scheme_response_set_content_type(resp, guess_mime(path).c_str());
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(gbytes);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Returning TRUE stops GTK's default handling, so the window stays open when the hook claims the
  // close; with no hook, or a false answer, GTK goes on to destroy it.
  if (app->hooks().window_event && app->hooks().window_event(*app, app->window_label(), WindowEvent::close_requested))
    return TRUE;
  return FALSE;
}

// A page that asks for a new window (window.open, a link the page script did
// not take) gets none; web addresses go to the system's browser instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  // Only a request the user started, for an address opener_url_allowed accepts, is handed to the
  // default handler; a failure there is only logged.
  if (webkit_navigation_action_is_user_gesture(action) && opener_url_allowed(uri)) {
    if (auto r = open_with_default_handler(uri); !r) log::warn(log::target::lib, "open {} failed: {}", uri, r.error());
  }
  // Every new-window request is ignored, whether or not it was opened outside, so no second web
  // view appears.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return GTK_WIDGET(static_cast<App*>(data)->view());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "harbolite");
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
  log::info(log::target::lib, "automation session started");
}

void on_view_close(WebKitWebView*, gpointer data) {
  // Only the automation driver closes the view (ending its session); the page's
  // own window.close() is ignored like any other close of the main window.
  auto* app = static_cast<App*>(data);
  if (app->automation()) app->request_exit(0);
}

// WebKit renders GL through a DRM render node; with none (no GPU, a virtual
// machine without one, a bare X server) whatever GL there is runs in software.
bool gpu_render_node_present() {
  std::error_code ec;
  // A missing or unreadable /dev/dri sets ec and ends the iteration empty, so it counts as no GPU
  // instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// The window is shown once its page has loaded, so it maps with the console
// drawn instead of blank for as long as the web process starts and runs the
// page's scripts. A page that never loads still gets its window.
constexpr guint kShowAtTheLatestMs = 3000;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<App*>(data)->show_when_ready("its page loaded");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<App*>(data)->show_when_ready("its page failed to load");
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<App*>(data)->show_when_ready("its web process ended");
}

// With no reason given: if the window was mapped by other means, this clears the pending show and
// its timer without logging anything.
void on_window_map(GtkWidget*, gpointer data) { static_cast<App*>(data)->show_when_ready({}); }

gboolean on_show_at_the_latest(gpointer data) {
  static_cast<App*>(data)->show_when_ready("its page did not load in time");
  return G_SOURCE_REMOVE;
}

}  // namespace

App::App(std::vector<std::string> process_args, bool automation, std::optional<std::vector<std::string>> test_pick)
    : process_args_(std::move(process_args)), automation_(automation), test_pick_(std::move(test_pick)) {}

const Facility* App::facility(std::string_view name) const {
  for (const auto& f : facilities_)
    if (f.name == name) return &f;
  return nullptr;
}

GtkWidget* App::window(std::string_view label) const {
  // Null until create_window has run, and for any label other than the context's own.
  if (!window_ || !ctx_ || label != ctx_->window.label) return nullptr;
  return window_;
}

void App::request_exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  // Before gtk_main starts, as from the set-up hook, there is no loop to quit; run then sees
  // exit_requested_ and skips gtk_main altogether.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void App::emit_event(std::string_view event, const std::string& payload_json) {
  // Events sent before the view exists are dropped, not queued.
  if (!view_) return;
  // Nothing waits for a result, and the script does nothing when the page has not defined its emit
  // hook.
  std::string script = bridge_emit_script(event, payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void App::create_view() {
  // The page's storage (tokens, local settings) lives in our data folder.
  std::string data_dir, cache_dir;
  // Without an app data folder the base data directory is passed as null.
  if (auto d = platform::app_data_dir()) data_dir = (*d / "webview").string();
  cache_dir = std::string(g_get_user_cache_dir()) + "/" + std::string(ctx_->product.identifier);
  WebKitWebsiteDataManager* mgr =
      webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr);
  web_ctx_ = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);

  // Every page under the scheme is answered by serve_asset with this App as its data; the scheme
  // is also registered as secure and CORS-enabled.
  webkit_web_context_register_uri_scheme(web_ctx_, kScheme, serve_asset, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge script and its message handler go onto this content manager, which the view below
  // is built with.
  install_bridge(*this, ucm);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, ctx_->window.javascript_enabled);
  webkit_settings_set_enable_developer_extras(settings, automation_);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // Without a GPU the page's layers are composited through GL rendered on the
  // CPU: seconds to the first picture and a few frames a second when it
  // scrolls. Drawn straight on the CPU the console needs neither.
  if (!gpu_render_node_present())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // is-controlled-by-automation can only be set at construction, hence g_object_new with every
  // property in one call.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_, "user-content-manager", ucm,
                                       "settings", settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  if (ctx_->window.drag_drop_enabled) install_file_drop(*this, GTK_WIDGET(view_));
}

void App::create_window() {
  const WindowConfig& w = ctx_->window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(w.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(w.width), static_cast<int>(w.height));
  // The minimum size is applied only when both dimensions are given; one alone is ignored.
  if (w.min_width && w.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(*w.min_width);
    hints.min_height = static_cast<int>(*w.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window_), w.closable);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), w.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window_), w.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), w.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), w.focus);
  gtk_window_set_role(GTK_WINDOW(window_), std::string(w.label).c_str());
  const Icon& icon = ctx_->app_icon;
  // The pixbuf wraps icon.rgba without copying it (no destroy function), four bytes per pixel as
  // the row stride, so the context's icon bytes must outlive its use by GTK.
  GdkPixbuf* pix =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window_), pix);
  g_object_unref(pix);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  create_view();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  std::string uri = std::string(kOwnOrigin) + "/" + std::string(w.url);
  // The view is shown now but the window is not; a config that is not visible never gets shown
  // here.
  gtk_widget_show(GTK_WIDGET(view_));
  // For a visible window every outcome of the first load is hooked, plus a timer, so whichever
  // comes first shows it once.
  if (w.visible) {
    show_pending_ = true;
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(window_, "map", G_CALLBACK(on_window_map), this);
    show_timer_ = g_timeout_add(kShowAtTheLatestMs, on_show_at_the_latest, this);
  }
  // Loading starts only after the handlers are connected, so even a fast load cannot finish
  // unseen.
  webkit_web_view_load_uri(view_, uri.c_str());
}

void App::show_when_ready(std::string_view why) {
  if (!show_pending_) return;
  // Cleared first so the signals still to come arrive as no-ops.
  show_pending_ = false;
  if (show_timer_) g_source_remove(show_timer_);
  show_timer_ = 0;
  // Shown already (the tray, the automation driver): left as it is.
  if (!window_ || gtk_widget_get_mapped(window_)) return;
  log::info(log::target::lib, "main window shown: {}", why);
  gtk_widget_show(window_);
}

std::expected<int, std::string> App::run(const AppContext& ctx) {
  ctx_ = &ctx;
  g_set_prgname(std::string(ctx.product.package_name).c_str());
  g_set_application_name(std::string(ctx.product.name).c_str());
  // gtk_init_check returns false instead of exiting when no display can be opened, so the failure
  // becomes an error value naming DISPLAY.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(display && *display ? std::string("cannot open display ") + display
                                               : std::string("no display (DISPLAY is not set)"));
  }
  create_window();
  // The hook runs once the window and view exist, and it may already call request_exit.
  if (hooks_.setup) hooks_.setup(*this);
  if (!exit_requested_) gtk_main();
  return exit_code_;
}

}  // namespace harbolite::desktop

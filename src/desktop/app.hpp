#pragma once
// Our small desktop framework over GTK 3 and WebKitGTK: one window with its web
// view, the facilities the page may call, the managed states, the hooks, and the
// event loop. Everything here lives on the GTK main thread.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "app/app_context.hpp"
#include "commands/dispatch.hpp"
#include "desktop/tray_state.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace harbolite::desktop {

class App;

// The origin of the window's own pages, served from memory under our scheme.
inline constexpr std::string_view kOwnOrigin = "harbolite://localhost";

// A framework facility the page reaches as "name:operation". The handler
// answers through `reply` exactly once, now or later (always on the main thread).
struct Facility {
  std::string name;
  std::function<void(App&, std::string_view op, const boost::json::object& args, commands::Responder reply)> call;
};

enum class WindowEvent { close_requested };

struct Hooks {
  std::function<void(App&)> setup;
  // True: the framework's own handling of the event is cancelled.
  std::function<bool(App&, std::string_view label, WindowEvent)> window_event;
  // True when the name is a command and the call is answered by it.
  std::function<bool(App&, commands::Invoke)> command;
};

class App {
 public:
  // `test_pick`, when given, answers every file dialog in place of GTK's.
  App(std::vector<std::string> process_args, bool automation,
      std::optional<std::vector<std::string>> test_pick = std::nullopt);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void add_facility(Facility f) { facilities_.push_back(std::move(f)); }
  const Facility* facility(std::string_view name) const;
  void set_hooks(Hooks h) { hooks_ = std::move(h); }
  const Hooks& hooks() const { return hooks_; }

  // Managed state: the server slot (registered before the window exists) and
  // the tray's state (registered by the set-up hook when the tray was built).
  void manage_slot(ServerSlot& slot) { slot_ = &slot; }
  ServerSlot* slot() const { return slot_; }
  void manage_tray_state(std::unique_ptr<TrayState> s) { tray_state_ = std::move(s); }
  TrayState* tray_state() const { return tray_state_.get(); }

  // Opens the display, creates the window "main" of the context, calls the
  // set-up hook, then runs the event loop until an exit is requested. Returns
  // the requested exit code; an error when the display cannot be opened.
  std::expected<int, std::string> run(const AppContext& ctx);
  void request_exit(int code);

  const AppContext& context() const { return *ctx_; }
  const std::vector<std::string>& process_args() const { return process_args_; }
  bool automation() const { return automation_; }
  // The window labelled `label`, or null (there is only "main").
  GtkWidget* window(std::string_view label) const;
  WebKitWebView* view() const { return view_; }
  std::string_view window_label() const { return ctx_->window.label; }

  // The paths every file dialog answers with (window tests); none: GTK's dialog.
  const std::optional<std::vector<std::string>>& test_pick() const { return test_pick_; }

  // Sends an event to the page's listeners; `payload_json` is JSON text.
  void emit_event(std::string_view event, const std::string& payload_json);

  // Shows the main window the first time its page is ready (or gave up), and
  // logs `why`; later calls, and any once the window has mapped, do nothing.
  void show_when_ready(std::string_view why);

 private:
  void create_window();
  void create_view();

  std::vector<std::string> process_args_;
  bool automation_ = false;
  std::vector<Facility> facilities_;
  Hooks hooks_;
  ServerSlot* slot_ = nullptr;
  std::unique_ptr<TrayState> tray_state_;
  const AppContext* ctx_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_ctx_ = nullptr;
  std::optional<std::vector<std::string>> test_pick_;
  bool show_pending_ = false;
  unsigned show_timer_ = 0;
  int exit_code_ = 0;
  bool exit_requested_ = false;
};

}  // namespace harbolite::desktop

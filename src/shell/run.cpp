#include "shell/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "app/app_context.hpp"
#include "commands/dispatch.hpp"
#include "core/log.hpp"
#include "desktop/app.hpp"
#include "desktop/facilities.hpp"
#include "shell/shell.hpp"

namespace harbolite {
namespace {

// GLib, GTK and WebKit log through GLib: their records join ours, under the
// log domain as target, and pass the same filter.
GLogWriterOutput forward_glib(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length < 0 && fields[i].value) {
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
  }
  log::Level lv = log::Level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    lv = log::Level::error;
  } else if (level & G_LOG_LEVEL_WARNING) {
    lv = log::Level::warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    lv = log::Level::info;
  }
  if (log::enabled(lv, domain)) log::write(lv, domain, message);
  return G_LOG_WRITER_HANDLED;
}

// Ends the process at once: nothing is unwound, no other thread goes on.
[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::string line = message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}

}  // namespace

void run(int argc, char** argv) {
  log::init_from_env();
  g_log_set_writer_func(forward_glib, nullptr, nullptr);

  static ServerSlot slot;
  static const std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  // Each --test-pick=PATH is one path of what every file dialog answers; an
  // empty one alone answers that nothing was picked.
  std::optional<std::vector<std::string>> test_pick;
  constexpr std::string_view kTestPick = "--test-pick=";
  for (const auto& a : args) {
    if (a == "--automation") automation = true;
    if (a.starts_with(kTestPick)) {
      if (!test_pick) test_pick.emplace();
      if (a.size() > kTestPick.size()) test_pick->push_back(a.substr(kTestPick.size()));
    }
  }

  static desktop::App app(args, automation, std::move(test_pick));
  desktop::register_facilities(app);
  app.manage_slot(slot);

  static auto services = make_desktop_services(app);
  static commands::CommandContext commands_ctx{slot, args, services.get()};
  app.set_hooks(desktop::Hooks{
      .setup = setup_shell,
      .window_event = handle_window_event,
      .command = [](desktop::App&,
                    commands::Invoke inv) { return commands::dispatch_command(commands_ctx, std::move(inv)); },
  });

  static const AppContext context = build_app_context_on_thread();

  auto code = app.run(context);
  if (!code) fatal("error while running the application: " + code.error());
  std::fflush(stdout);
  _exit(*code);
}

}  // namespace harbolite

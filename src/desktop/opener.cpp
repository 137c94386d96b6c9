#include "desktop/opener.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json.hpp"
#include "desktop/app.hpp"
#include "desktop/bridge.hpp"
#include "desktop/credentials.hpp"
#include "desktop/file_manager.hpp"
#include "desktop/store.hpp"
#include "platform/platform.hpp"

namespace harbolite::desktop {
namespace {

using commands::Answer;
using commands::Responder;
using Args = boost::json::object;

Answer text_answer(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

Answer null_answer() { return std::string("null"); }

std::string unsupported(std::string_view facility, std::string_view op) {
  return fmt::format("not supported in this window: {}:{}", facility, op);
}

// A required string argument, or the error that names it.
std::expected<std::string, std::string> str_arg(const Args& args, std::string_view key, std::string_view call) {
  auto* v = args.if_contains(key);
  if (!v || !v->is_string()) return std::unexpected(fmt::format("invalid args for {}: `{}` must be a string", call, key));
  return std::string(v->as_string());
}

bool bool_arg(const Args& args, std::string_view key) {
  auto* v = args.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

std::expected<std::filesystem::path, std::string> running_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot read /proc/self/exe: " + ec.message());
  return p;
}

// ---- opener ----

void opener_call(App&, std::string_view op, const Args& args, Responder reply) {
  if (op == "open_url") {
    auto url = str_arg(args, "url", "opener:open_url");
    if (!url) return reply(std::unexpected(url.error()));
    if (!opener_url_allowed(*url)) return reply(std::unexpected(fmt::format("not allowed: opener:open_url for {}", *url)));
    auto r = open_with_default_handler(*url);
    return reply(r ? null_answer() : Answer(std::unexpected(r.error())));
  }
  if (op == "reveal") {
    auto path = str_arg(args, "path", "opener:reveal");
    if (!path) return reply(std::unexpected(path.error()));
    auto r = reveal_in_file_manager(*path);
    return reply(r ? null_answer() : Answer(std::unexpected(r.error())));
  }
  reply(std::unexpected(unsupported("opener", op)));
}

// ---- key-value store ----

StoreSet& stores() {
  static StoreSet s(platform::app_data_dir().value_or(std::filesystem::path()));
  return s;
}

void store_call(App&, std::string_view op, const Args& args, Responder reply) {
  std::string call = fmt::format("store:{}", op);
  auto path = str_arg(args, "path", call);
  if (!path) return reply(std::unexpected(path.error()));
  if (!platform::app_data_dir()) return reply(std::unexpected(std::string("store: the app data folder is unknown")));
  auto done = [&](std::expected<void, std::string> r) { reply(r ? null_answer() : Answer(std::unexpected(r.error()))); };
  if (op == "load") return done(stores().load(*path));
  if (op == "save") return done(stores().save(*path));
  auto key = str_arg(args, "key", call);
  if (!key) return reply(std::unexpected(key.error()));
  if (op == "get") {
    auto v = stores().get(*path, *key);
    return reply(v ? Answer(compact_json(*v)) : Answer(std::unexpected(v.error())));
  }
  if (op == "set") {
    auto* v = args.if_contains("value");
    return done(stores().set(*path, *key, v ? *v : boost::json::value(nullptr)));
  }
  if (op == "delete") {
    auto r = stores().remove(*path, *key);
    return reply(r ? Answer(*r ? "true" : "false") : Answer(std::unexpected(r.error())));
  }
  reply(std::unexpected(unsupported("store", op)));
}

// ---- autostart ----

void autostart_call(App&, std::string_view op, const Args&, Responder reply) {
  if (op == "is_enabled") {
    auto r = platform::autostart_is_enabled();
    return reply(r ? Answer(*r ? "true" : "false") : Answer(std::unexpected(r.error())));
  }
  std::expected<void, std::string> r;
  if (op == "enable") {
    auto exe = running_exe();
    r = exe ? platform::autostart_enable(*exe) : std::unexpected(exe.error());
  } else if (op == "disable") {
    r = platform::autostart_disable();
  } else {
    return reply(std::unexpected(unsupported("autostart", op)));
  }
  reply(r ? null_answer() : Answer(std::unexpected(r.error())));
}

// ---- file system: the grant gives no paths, so every path is outside it ----

void fs_call(App&, std::string_view op, const Args&, Responder reply) {
  reply(std::unexpected(fmt::format("not allowed: fs:{} (no path is granted)", op)));
}

// ---- dialogs ----

Answer picked(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return null_answer();
  std::string out;
  if (!multiple) {
    json::append_string(out, paths.front());
    return out;
  }
  out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, paths[i]);
  }
  out += ']';
  return out;
}

struct DialogRun {
  Responder reply;
  bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
  }
  run->reply(picked(paths, run->multiple));
  g_object_unref(dialog);
}

void dialog_call(App& app, std::string_view op, const Args& args, Responder reply) {
  if (op != "open") return reply(std::unexpected(unsupported("dialog", op)));
  bool multiple = bool_arg(args, "multiple");
  bool directory = bool_arg(args, "directory");
  if (const auto& pick = app.test_pick()) {
    std::vector<std::string> paths;
    std::string_view rest = *pick;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      if (!line.empty()) paths.emplace_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return reply(picked(paths, multiple));
  }
  std::string title = "打开";
  if (auto* t = args.if_contains("title"); t && t->is_string()) title = std::string(t->as_string());
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(app.window(app.window_label())),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Where the chooser opens: the given folder, or the folder of a given file.
  if (auto* d = args.if_contains("defaultPath"); d && d->is_string() && !d->as_string().empty()) {
    std::string start(d->as_string());
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    } else {
      gchar* parent = g_path_get_dirname(start.c_str());
      if (g_file_test(parent, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), parent);
      g_free(parent);
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* run = new DialogRun{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- OS information ----

std::string os_version() {
  std::ifstream f("/etc/os-release");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  struct utsname u {};
  if (uname(&u) == 0) return u.release;
  return "unknown";
}

// "zh_CN.UTF-8" -> "zh-CN"; none for the C locale.
std::optional<std::string> os_locale() {
  const gchar* const* names = g_get_language_names();
  if (!names || !names[0]) return std::nullopt;
  std::string l = names[0];
  l = l.substr(0, l.find_first_of(".@"));
  if (l.empty() || l == "C" || l == "POSIX") return std::nullopt;
  for (auto& c : l)
    if (c == '_') c = '-';
  return l;
}

void os_call(App&, std::string_view op, const Args&, Responder reply) {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "x86";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#else
  constexpr std::string_view arch = "unknown";
#endif
  if (op == "platform" || op == "type") return reply(text_answer("linux"));
  if (op == "family") return reply(text_answer("unix"));
  if (op == "arch") return reply(text_answer(arch));
  if (op == "exe_extension") return reply(text_answer(""));
  if (op == "version") return reply(text_answer(os_version()));
  if (op == "locale") {
    auto l = os_locale();
    return reply(l ? text_answer(*l) : null_answer());
  }
  reply(std::unexpected(unsupported("os", op)));
}

// ---- paths ----

void path_call(App&, std::string_view op, const Args&, Responder reply) {
  if (op != "download_dir") return reply(std::unexpected(unsupported("path", op)));
  auto dir = platform::user_download_dir();
  if (!dir) return reply(std::unexpected(std::move(dir.error())));
  reply(text_answer(dir->string()));
}

// ---- application information ----

void app_call(App& app, std::string_view op, const Args&, Responder reply) {
  const ProductInfo& p = app.context().product;
  if (op == "name") return reply(text_answer(p.name));
  if (op == "version") return reply(text_answer(p.version));
  if (op == "identifier") return reply(text_answer(p.identifier));
  if (op == "framework_version") {
    return reply(text_answer(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                         webkit_get_micro_version())));
  }
  reply(std::unexpected(unsupported("app", op)));
}

// ---- the access password ----

void credential_call(App&, std::string_view op, const Args& args, Responder reply) {
  // The Secret Service may first have to be started over D-Bus, or may answer
  // slowly: the call runs off the main thread so the window never freezes.
  if (op == "get") {
    std::thread([reply = std::move(reply)] {
      auto r = credential_get();
      if (!r) return reply(std::unexpected(r.error()));
      reply(*r ? text_answer(**r) : null_answer());
    }).detach();
    return;
  }
  if (op == "set") {
    auto pw = str_arg(args, "password", "credential:set");
    if (!pw) return reply(std::unexpected(pw.error()));
    std::thread([reply = std::move(reply), pw = std::move(*pw)] {
      auto r = credential_set(pw);
      reply(r ? null_answer() : Answer(std::unexpected(r.error())));
    }).detach();
    return;
  }
  reply(std::unexpected(unsupported("credential", op)));
}

// ---- clipboard: registered for the program's commands, never granted to the page ----

void clipboard_call(App&, std::string_view op, const Args&, Responder reply) {
  reply(std::unexpected(not_allowed(fmt::format("clipboard:{}", op))));
}

}  // namespace

std::expected<void, std::string> open_with_default_handler(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  return {};
}

void register_facilities(App& app) {
  app.add_facility({"opener", opener_call});
  app.add_facility({"store", store_call});
  app.add_facility({"autostart", autostart_call});
  app.add_facility({"fs", fs_call});
  app.add_facility({"dialog", dialog_call});
  app.add_facility({"os", os_call});
  app.add_facility({"clipboard", clipboard_call});
  app.add_facility({"app", app_call});
  app.add_facility({"path", path_call});
  app.add_facility({"credential", credential_call});
}

}  // namespace harbolite::desktop

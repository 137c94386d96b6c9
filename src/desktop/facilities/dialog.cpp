/*
 * Shows a native GTK file chooser for dialog:open and answers later with the chosen paths.
 * dialog_call builds the chooser from its arguments and puts the responder into a heap DialogRun.
 * The response handler takes that back, formats the paths and releases the dialog. When App has a
 * test pick, it is answered at once and no dialog is shown.
 */
#include "desktop/facilities/calls.hpp"

#include <memory>
#include <vector>

#include <gtk/gtk.h>

#include "core/json.hpp"
#include "desktop/app.hpp"

namespace harbolite::desktop::facilities {
namespace {

Answer picked(const std::vector<std::string>& paths, bool multiple) {
  // Cancelling, or accepting with nothing chosen, answers null in both modes.
  if (paths.empty()) return null_answer();
  std::string out;
  // Single mode answers the first path as a string, e.g. "/home/a.txt"; multiple mode answers an
  // array such as ["/a","/b"].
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
  // Takes back ownership of the run allocated in dialog_call, so it is freed after this one reply.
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
  // Releases the reference created by gtk_file_chooser_native_new in dialog_call.
  g_object_unref(dialog);
}

}  // namespace

void dialog_call(App& app, std::string_view op, const Args& args, Responder reply) {
  if (op != "open") return reply(std::unexpected(unsupported("dialog", op)));
  bool multiple = bool_arg(args, "multiple");
  bool directory = bool_arg(args, "directory");
  if (const auto& pick = app.test_pick()) return reply(picked(*pick, multiple));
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
      // For /tmp/x.txt the chooser starts in /tmp when that folder exists; otherwise its own
      // default folder stays.
      gchar* parent = g_path_get_dirname(start.c_str());
      if (g_file_test(parent, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), parent);
      g_free(parent);
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* run = new DialogRun{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace harbolite::desktop::facilities

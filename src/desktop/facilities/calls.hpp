#pragma once
// The framework facilities the page reaches as "name:operation", one file
// each; the handlers have the shape of Facility::call.
#include <string_view>

#include "desktop/facilities/args.hpp"

namespace harbolite::desktop {
class App;
}

namespace harbolite::desktop::facilities {

// The opener: URLs to the system's handler, files shown in the file manager.
void opener_call(App& app, std::string_view op, const Args& args, Responder reply);
// The key-value stores of the page, files in the app data folder.
void store_call(App& app, std::string_view op, const Args& args, Responder reply);
// The run-at-logon entry.
void autostart_call(App& app, std::string_view op, const Args& args, Responder reply);
// The file system: the grant gives no paths, so every path is outside it.
void fs_call(App& app, std::string_view op, const Args& args, Responder reply);
// The file chooser.
void dialog_call(App& app, std::string_view op, const Args& args, Responder reply);
// Information on the operating system.
void os_call(App& app, std::string_view op, const Args& args, Responder reply);
// Well-known folders.
void path_call(App& app, std::string_view op, const Args& args, Responder reply);
// Information on the application.
void app_call(App& app, std::string_view op, const Args& args, Responder reply);
// The access password in the Secret Service.
void credential_call(App& app, std::string_view op, const Args& args, Responder reply);
// The clipboard: registered for the program's commands, never granted to the page.
void clipboard_call(App& app, std::string_view op, const Args& args, Responder reply);

}  // namespace harbolite::desktop::facilities

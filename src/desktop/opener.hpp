#pragma once
// The system's default handlers, and the facilities of the page.
#include <expected>
#include <string>

namespace harbolite::desktop {

class App;

// Opens a URL with the system's default handler (GIO).
std::expected<void, std::string> open_with_default_handler(const std::string& uri);

// Registers the seven framework facilities in their fixed order (opener, store,
// autostart, file system, dialogs, OS information, clipboard), then the
// program's own: application information, paths and the credential store.
void register_facilities(App& app);

}  // namespace harbolite::desktop

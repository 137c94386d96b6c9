#pragma once
// The facilities of the page (facilities/, one file each).

namespace harbolite::desktop {

class App;

// Registers the seven framework facilities in their fixed order (opener, store,
// autostart, file system, dialogs, OS information, clipboard), then the
// program's own: application information, paths and the credential store.
void register_facilities(App& app);

}  // namespace harbolite::desktop

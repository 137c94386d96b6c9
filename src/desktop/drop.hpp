#pragma once
// Files dragged onto the window reach the page as "drag-drop" events:
// enter (paths, position), over (position), leave, drop (paths, position).
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace harbolite::desktop {

class App;

void install_file_drop(App& app, GtkWidget* view);

// Payloads of the events (JSON text); paths that are not UTF-8 are left out.
std::string drop_payload(const char* type, const std::vector<std::string>* paths, const double* x, const double* y);

}  // namespace harbolite::desktop

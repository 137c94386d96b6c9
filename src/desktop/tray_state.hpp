#pragma once
// The tray's managed state: the two menu items whose text changes with the
// server, and the address that "打开分享页" opens.
#include <mutex>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace harbolite::desktop {

class App;

struct TrayState {
  GtkWidget* status_item = nullptr;
  GtkWidget* open_item = nullptr;
  GtkStatusIcon* icon = nullptr;  // kept by the framework until the process ends
  // What waits for the icon to be embedded (a close that came first), and how.
  void (*after_embedding)(App&) = nullptr;
  unsigned long embed_handler = 0;
  unsigned wait_timer = 0;
  std::mutex share_url_mu;
  std::string share_url;  // empty at start
};

}  // namespace harbolite::desktop

#pragma once
// The page's bridge: window.__HARBOLITE__ with invoke and listen, defined by a
// script at document start, and the handler that answers its calls.
#include <string>
#include <string_view>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace harbolite::desktop {

class App;

// Adds the page scripts (bridge, link opener) and the message handler.
void install_bridge(App& app, WebKitUserContentManager* ucm);

// The script that hands one event to the page's listeners.
std::string bridge_emit_script(std::string_view event, const std::string& payload_json);

// The refusal text for a facility operation the grant does not cover.
std::string not_allowed(std::string_view name);

}  // namespace harbolite::desktop

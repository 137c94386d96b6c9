#pragma once
// Single files embedded as texts at build time by tools/embed_assets --texts
// (the rules in cmake/assets.cmake and beside the desktop library).
#include <string_view>

namespace harbolite::generated {

// src/server/routes/missing_page.html: what the server shows while the program
// carries no web app.
extern const std::string_view missing_page;
// src/desktop/bridge.js: the window's bridge (the desktop library only).
extern const std::string_view bridge_script;

}  // namespace harbolite::generated

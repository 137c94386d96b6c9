#pragma once
// The system's default handlers.
#include <expected>
#include <string>

namespace harbolite::desktop {

// Opens a URL with the system's default handler (GIO).
std::expected<void, std::string> open_with_default_handler(const std::string& uri);

}  // namespace harbolite::desktop

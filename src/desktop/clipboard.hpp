#pragma once
// The GTK clipboard, read on the main thread.
#include <expected>
#include <string>

#include "commands/desktop_services.hpp"

namespace harbolite::desktop {

std::expected<commands::ClipboardImage, std::string> read_clipboard_image();
std::expected<std::string, std::string> read_clipboard_text();

}  // namespace harbolite::desktop

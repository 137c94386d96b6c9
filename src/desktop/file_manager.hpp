#pragma once
// Shows a file selected in the user's file manager.
#include <expected>
#include <string>

namespace harbolite::desktop {

// The freedesktop FileManager1.ShowItems call; without a file manager, the folder
// opened with the default handler. Both failing is the error.
std::expected<void, std::string> reveal_in_file_manager(const std::string& path);

}  // namespace harbolite::desktop

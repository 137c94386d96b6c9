#pragma once
// Sharing from the host machine itself: the clipboard, local files in place,
// revealing a shared file, and cleaning the upload folder of orphans.
#include <expected>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/results.hpp"

namespace harbolite::commands {

std::expected<ShareClipboardResult, std::string> share_clipboard(CommandContext& ctx);
std::expected<ShareLocalResult, std::string> share_local_files(CommandContext& ctx, std::vector<std::string> paths);
std::expected<Null, std::string> reveal_shared_file(CommandContext& ctx, std::string id);
std::expected<CleanupOrphansResult, std::string> cleanup_orphans(CommandContext& ctx, bool dry_run);

}  // namespace harbolite::commands

#pragma once
// Sharing from the host machine itself: the clipboard, local files in place,
// revealing a shared file, and cleaning the upload folder of orphans.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/results.hpp"

namespace harbolite::commands {

// share_clipboard in two steps, so that the slow one can run elsewhere: the
// read, on the thread that owns the clipboard (the window's main thread),
// answers a text (or an error) at once; an image is left for
// `share_clipboard_image`, whose PNG encoding of a large picture takes seconds.
struct ClipboardTake {
  std::optional<std::expected<ShareClipboardResult, std::string>> answer;
  std::shared_ptr<ServerState> state;
  ClipboardImage image;
};
ClipboardTake take_clipboard(CommandContext& ctx);
std::expected<ShareClipboardResult, std::string> share_clipboard_image(ServerState& st, const ClipboardImage& img);

std::expected<ShareLocalResult, std::string> share_local_files(CommandContext& ctx, std::vector<std::string> paths);
std::expected<Null, std::string> reveal_shared_file(CommandContext& ctx, std::string id);
std::expected<CleanupOrphansResult, std::string> cleanup_orphans(CommandContext& ctx, bool dry_run);

}  // namespace harbolite::commands

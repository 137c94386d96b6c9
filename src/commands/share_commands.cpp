#include "commands/share_commands.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "commands/chars.hpp"
#include "commands/runner.hpp"
#include "core/clock.hpp"
#include "core/mime.hpp"
#include "core/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/ids.hpp"
#include "platform/platform.hpp"
#include "platform/png.hpp"
#include "server/routes/download.hpp"
#include "server/uploads.hpp"

namespace harbolite::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHost = "host";
constexpr std::size_t kMaxClipboardText = 1024 * 1024;
constexpr std::size_t kClipboardNameChars = 80;
constexpr std::string_view kNoUploadDir = "uploadDir 未配置";
constexpr std::string_view kClipboardEmpty = "剪贴板为空或格式不支持";

// The error is the message the page shows: the item is not shared. The
// host's own shares leave no access-log row.
std::expected<void, std::string> announce_file(ServerState& st, FileRecord rec) {
  auto shared = st.publish_file(std::move(rec), std::nullopt);
  if (!shared) return std::unexpected(shared.error().message());
  return {};
}

std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Bytes the image must hold: every row but the last at full stride, the last
// one at width * 4. None when the stride is shorter than a row or it overflows.
std::optional<std::size_t> image_bytes_needed(const ClipboardImage& img) {
  std::size_t row;
  if (__builtin_mul_overflow(static_cast<std::size_t>(img.width), std::size_t{4}, &row)) return std::nullopt;
  if (img.stride < row) return std::nullopt;
  std::size_t body;
  if (__builtin_mul_overflow(static_cast<std::size_t>(img.height - 1), img.stride, &body)) return std::nullopt;
  if (__builtin_add_overflow(body, row, &body)) return std::nullopt;
  return body;
}

}  // namespace

std::expected<ShareClipboardResult, std::string> share_clipboard_image(ServerState& st, const ClipboardImage& img) {
  std::string upload_dir = st.config_copy().upload_dir;
  if (upload_dir.empty()) return std::unexpected(std::string(kNoUploadDir));

  std::string id = random_id(kFileIdLen);
  fs::path folder = io::u8path(upload_dir) / id;
  if (auto made = platform::create_folders(folder)) return std::unexpected("mkdir: " + platform::os_error_text(made));

  std::string name = "clipboard-" + std::to_string(unix_millis()) + ".png";
  fs::path path = folder / name;
  auto needed = image_bytes_needed(img);
  if (!needed || img.pixels.size() < *needed) return std::unexpected(std::string("剪贴板图片尺寸与数据不匹配"));
  if (auto written = platform::write_png_rgba(path, img.width, img.height, img.pixels.data(), img.stride); !written)
    return std::unexpected("PNG 编码失败: " + written.error());

  std::error_code ec;
  auto size = fs::file_size(path, ec);
  FileRecord rec;
  rec.id = id;
  rec.name = name;
  rec.size = ec ? 0 : size;
  rec.mime = "image/png";
  rec.uploader_ip = kHost;
  rec.created_at = static_cast<std::int64_t>(unix_now());
  rec.path = path;
  if (auto shared = announce_file(st, rec); !shared) {
    fs::remove_all(folder, ec);
    return std::unexpected(std::move(shared.error()));
  }
  return ShareClipboardResult{"file", std::move(rec.id), std::move(rec.name), rec.size};
}

namespace {

std::expected<ShareClipboardResult, std::string> share_text(ServerState& st, DesktopServices* desktop) {
  auto text = desktop ? desktop->clipboard_text() : std::unexpected(std::string("no clipboard"));
  if (!text || trim_unicode_space(*text).empty()) return std::unexpected(std::string(kClipboardEmpty));
  if (text->size() > kMaxClipboardText) return std::unexpected(std::string("剪贴板文本过大（>1MB）"));

  TextItem item;
  item.id = random_id(kTextIdLen);
  item.content = std::move(*text);
  item.uploader_ip = kHost;
  item.created_at = static_cast<std::int64_t>(unix_now());
  auto shared = st.publish_text(item, std::nullopt);
  if (!shared) return std::unexpected(shared.error().message());
  return ShareClipboardResult{"text", item.id, std::string(first_chars(item.content, kClipboardNameChars)),
                              item.content.size()};
}

// The file name a shared local file is listed under.
std::string display_name(const std::string& path) {
  std::string last = io::u8text(io::u8path(path).filename());
  if (last.empty() || last == "." || last == "..") return "unknown";
  return utf8::lossy(last);
}

// The path with links resolved, or unchanged when that fails.
std::string canonical_or_same(const fs::path& p) {
  auto c = platform::canonical_path(p);
  return io::u8text(c ? *c : p);
}

// Folders the upload routes and the clipboard create: named by a file id.
bool is_id_folder_name(std::string_view name) {
  if (name.size() != kFileIdLen) return false;
  for (char c : name) {
    if (kIdAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

ClipboardTake take_clipboard(CommandContext& ctx) {
  ClipboardTake take;
  auto st = running_state(ctx.slot);
  if (!st) {
    take.answer = std::unexpected(std::move(st.error()));
    return take;
  }
  if (ctx.desktop) {
    auto img = ctx.desktop->clipboard_image();
    if (img && img->width > 0 && img->height > 0 && !img->pixels.empty()) {
      take.state = std::move(*st);
      take.image = std::move(*img);
      return take;
    }
  }
  take.answer = share_text(**st, ctx.desktop);
  return take;
}

std::expected<ShareLocalResult, std::string> share_local_files(CommandContext& ctx, std::vector<std::string> paths) {
  auto st = running_state(ctx.slot);
  if (!st) return std::unexpected(std::move(st.error()));
  ShareLocalResult out;
  for (auto& path : paths) {
    // A path with a NUL in it cannot name a file; the C calls would read a shorter one.
    std::optional<platform::LocalFileInfo> info;
    if (path.find('\0') == std::string::npos) info = platform::local_file_info(io::u8path(path));
    // A file this process may not read would be listed, and every download of it refused.
    if (!info || (info->kind == platform::NodeKind::regular && !info->readable)) {
      out.skipped.push_back({std::move(path), "文件不存在或不可访问"});
      continue;
    }
    if (info->kind == platform::NodeKind::directory) {
      out.skipped.push_back({std::move(path), "暂不支持目录（请先打包为 zip 等单文件）"});
      continue;
    }
    // Links were followed: what is left here is a pipe, a socket or a device.
    if (info->kind != platform::NodeKind::regular) {
      out.skipped.push_back({std::move(path), "不是常规文件"});
      continue;
    }
    FileRecord rec;
    rec.id = random_id(kFileIdLen);
    rec.name = display_name(path);
    rec.size = info->size;
    rec.mime = guess_mime(rec.name);
    rec.uploader_ip = kHost;
    rec.created_at = static_cast<std::int64_t>(unix_now());
    rec.path = io::u8path(path);
    ShareLocalItem item{rec.id, rec.name, rec.size};
    if (auto shared = announce_file(**st, std::move(rec)); !shared) {
      out.skipped.push_back({std::move(path), std::move(shared.error())});
      continue;
    }
    out.added.push_back(std::move(item));
  }
  return out;
}

std::expected<Null, std::string> reveal_shared_file(CommandContext& ctx, std::string id) {
  auto st = running_state(ctx.slot);
  if (!st) return std::unexpected(std::move(st.error()));
  FilePtr rec = routes::find_shared_file(**st, id);
  if (!rec) return std::unexpected(std::string("记录不存在"));
  std::error_code ec;
  (void)fs::status(rec->path, ec);
  if (ec) return std::unexpected(std::string("文件已被移动或删除"));
  auto canonical = platform::canonical_path(rec->path);
  if (!canonical) return std::unexpected("打开失败: " + canonical.error());
  if (!ctx.desktop) return std::unexpected(std::string("打开失败: no file manager without the desktop window"));
  if (auto shown = ctx.desktop->reveal_in_file_manager(io::u8text(*canonical)); !shown)
    return std::unexpected("打开失败: " + shown.error());
  return Null{};
}

std::expected<CleanupOrphansResult, std::string> cleanup_orphans(CommandContext& ctx, bool dry_run) {
  std::string upload_dir;
  std::unordered_set<std::string> known_files, known_uploads;
  {
    // Held while the known sets are taken, so no stop or restart swaps the state under us.
    std::lock_guard l(ctx.slot.mu);
    if (!ctx.slot.handle) return std::unexpected(std::string(kNotRunning));
    auto& st = *ctx.slot.handle->state;
    upload_dir = st.config_copy().upload_dir;
    std::vector<fs::path> file_paths;
    for (const auto& f : st.registry()->files()) file_paths.push_back(f->path);
    for (const auto& p : file_paths) known_files.insert(canonical_or_same(p));
    for (const auto& p : st.uploads()->partial_paths()) known_uploads.insert(canonical_or_same(p));
  }
  if (upload_dir.empty()) return std::unexpected(std::string(kNoUploadDir));

  std::error_code ec;
  fs::directory_iterator top(io::u8path(upload_dir), ec);
  if (ec) return std::unexpected("读取目录失败: " + platform::os_error_text(ec));

  struct Found {
    fs::path path;  // as listed; the answer's text may have replaced bytes
    std::string canonical;
    std::uint64_t size = 0;
  };
  std::vector<Found> found;
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) break;
    const auto& folder = *top;
    if (!is_id_folder_name(io::u8text(folder.path().filename()))) continue;
    if (platform::entry_kind(folder) != platform::NodeKind::directory) continue;
    std::error_code inner_ec;
    fs::directory_iterator inner(folder.path(), inner_ec);
    if (inner_ec) continue;
    for (; inner != fs::directory_iterator(); inner.increment(inner_ec)) {
      if (inner_ec) break;
      const auto& entry = *inner;
      std::error_code e;
      if (platform::entry_kind(entry) != platform::NodeKind::regular) continue;
      auto canonical = canonical_or_same(entry.path());
      if (known_files.contains(canonical) || known_uploads.contains(canonical)) continue;
      auto size = entry.file_size(e);
      found.push_back({entry.path(), std::move(canonical), e ? 0 : size});
    }
  }

  // A file this process is still writing (a one-shot upload streams into its
  // id folder before it is registered) is not left behind: deleting it would
  // lose an upload that is about to succeed. Taken after the scan, so uploads
  // that began during it are seen too.
  std::unordered_set<std::string> open_now;
  for (const auto& p : platform::files_open_in_this_process()) open_now.insert(io::u8text(p));
  std::erase_if(found, [&](const Found& f) { return open_now.contains(f.canonical); });

  CleanupOrphansResult out;
  for (const auto& f : found) {
    out.items.push_back({utf8::lossy(io::u8text(f.path)), f.size});
    if (__builtin_add_overflow(out.total_size, f.size, &out.total_size))
      out.total_size = std::numeric_limits<std::uint64_t>::max();
  }
  if (!dry_run) {
    for (const auto& f : found) {
      std::error_code e;
      fs::remove(f.path, e);
      // Fails while the folder still holds something: it goes with its last orphan.
      fs::remove(f.path.parent_path(), e);
    }
  }
  out.removed = !dry_run;
  return out;
}

}  // namespace harbolite::commands

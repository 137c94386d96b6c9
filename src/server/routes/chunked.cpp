// The chunked upload protocol: open (or resume) an upload, report it, write
// chunks in place, complete it into a shared file, cancel it.
//
// File work runs on the blocking pool through named callables (core/gcc12.hpp).
// Session locks are taken only inside the upload registry, never across a
// suspension.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/address_text.hpp"
#include "core/clock.hpp"
#include "core/gcc12.hpp"
#include "core/log.hpp"
#include "core/mime.hpp"
#include "core/utf8.hpp"
#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "platform/file_io.hpp"
#include "platform/ids.hpp"
#include "platform/platform.hpp"
#include "server/records.hpp"
#include "server/routes/handlers.hpp"
#include "server/uploads.hpp"

HARBOLITE_GCC12_FRAME_DELETE_WARNING_OFF

namespace harbolite::routes {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultChunkSize = 4'194'304;
constexpr std::uint64_t kMinChunkSize = 262'144;
constexpr std::uint64_t kMaxChunkSize = 16'777'216;
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

std::uint64_t expected_chunk_length(const UploadSession& s, std::uint32_t index) {
  if (static_cast<std::uint64_t>(index) + 1 == s.chunk_count) return s.size - std::uint64_t{index} * s.chunk_size;
  return s.chunk_size;
}

Response session_answer(const UploadSession& s, bool resumed) {
  InitUploadResp r;
  r.upload_id = s.upload_id;
  r.chunk_size = s.chunk_size;
  r.chunk_count = s.chunk_count;
  r.uploaded = s.received;
  r.resumed = resumed;
  return Response::json(200, to_json(r));
}

bool metadata_readable(const fs::path& p) { return io::stat_ok(p); }

// Sets the length of a fresh file. A real allocation makes a full disk show
// up here rather than as a failed chunk later; file systems without it get a
// sparse file of the right length.
std::expected<void, std::string> preallocate(int fd, std::uint64_t size) {
  if (size > kMaxOffset) return std::unexpected(os_error_message(EFBIG));
  auto len = static_cast<off_t>(size);
  if (io::fallocate(fd, len) == 0) return {};
  int err = errno;
  if (err != EOPNOTSUPP && err != ENOSYS) return std::unexpected(os_error_message(err));
  if (io::set_length(fd, len) == 0) return {};
  return std::unexpected(os_error_message(errno));
}

struct NewUploadPlan {
  fs::path upload_dir;
  std::uint64_t size = 0;
  std::uint64_t reserve_mb = 0;
  std::string name;
};

struct NewUploadFiles {
  std::string upload_id;
  std::string file_id;
  fs::path partial_path;
  fs::path final_path;
};

// The disk reserve, the identifiers, the folder and the preallocated partial file.
std::expected<NewUploadFiles, Refusal> create_upload_files(const NewUploadPlan& plan) {
  if (auto ok = check_disk_space(plan.upload_dir, plan.size, plan.reserve_mb); !ok) return std::unexpected(ok.error());

  NewUploadFiles out;
  out.upload_id = random_id(kUploadIdLen);
  out.file_id = random_id(kFileIdLen);
  fs::path folder = plan.upload_dir / out.file_id;
  if (auto ec = platform::create_folders(folder)) return refuse(500, "mkdir: " + ec.message());

  const std::string on_disk = disk_file_name(plan.name, std::string_view(".partial").size());
  out.final_path = folder / io::u8path(on_disk);
  out.partial_path = folder / io::u8path(on_disk + ".partial");
  FdGuard f(io::open(out.partial_path, io::OpenFor::write_replace, 0666));
  if (!f) return std::unexpected(open_refusal("create partial", errno, 500));
  if (auto p = preallocate(f.get(), plan.size); !p) return refuse(500, "preallocate: " + p.error());
  return out;
}

}  // namespace

awaitable<Response> init_upload(ServerState& st, Request& req) {
  auto body = co_await http::read_json_body(req, http::decode_init_upload_body);
  if (!body) co_return Response::refused(body.error());
  const http::InitUploadBody& in = *body;

  if (trim_unicode_space(in.name).empty()) co_return Response::text(400, "name 不能为空");
  if (in.size == 0) co_return Response::text(400, "size 必须大于 0");

  const std::uint64_t chunk_size =
      in.chunk_size ? std::clamp(*in.chunk_size, kMinChunkSize, kMaxChunkSize) : kDefaultChunkSize;
  // Divided first so a size near 2^64 cannot wrap the count to a small number.
  const std::uint64_t count64 = in.size / chunk_size + (in.size % chunk_size != 0 ? 1 : 0);
  // Chunk indices are 32-bit: a count beyond them would wrap to a small one and
  // let an upload complete with chunks never sent.
  if (count64 > std::numeric_limits<std::uint32_t>::max())
    co_return Response::text(
        400, fmt::format("size 过大：分片数 {} 超过 {}", count64, std::numeric_limits<std::uint32_t>::max()));
  const auto chunk_count = static_cast<std::uint32_t>(count64);

  std::string name = sanitize_file_name(in.name);
  std::string mime = in.mime ? *in.mime : guess_mime(name);
  std::string ip = client_ip(req.peer);

  Uploads& uploads = *st.uploads();
  std::optional<UploadSession> known = uploads.find_by_fingerprint(upload_fingerprint(name, in.size, ip));

  if (known) {
    bool same_geometry = known->chunk_size == chunk_size && known->chunk_count == chunk_count;
    if (same_geometry) {
      auto check = [&] { return metadata_readable(known->partial_path); };
      bool readable = co_await runtime::blocking(check);
      if (readable) co_return session_answer(*known, true);
    }
    // Another geometry or a lost partial file: this upload starts over.
    std::optional<UploadSession> old = uploads.remove(known->upload_id);
    if (old) {
      auto drop = [&] {
        std::error_code ec;
        fs::remove(old->partial_path, ec);
        return true;
      };
      co_await runtime::blocking(drop);
    }
  }

  NewUploadPlan plan;
  st.with_config([&](const AppConfig& c) {
    plan.upload_dir = io::u8path(c.upload_dir);
    plan.reserve_mb = c.disk_min_free_mb;
  });
  if (plan.upload_dir.empty()) co_return Response::text(400, "uploadDir 未配置");
  plan.size = in.size;
  plan.name = name;

  auto create = [&] { return create_upload_files(plan); };
  auto files = co_await runtime::blocking(create);
  if (!files) co_return Response::refused(files.error());

  UploadSession s;
  s.upload_id = files->upload_id;
  s.file_id = files->file_id;
  s.name = std::move(name);
  s.mime = std::move(mime);
  s.uploader_ip = std::move(ip);
  s.partial_path = files->partial_path;
  s.final_path = files->final_path;
  s.size = in.size;
  s.chunk_size = chunk_size;
  s.chunk_count = chunk_count;

  Response answer = session_answer(s, false);
  uploads.open(std::move(s));
  co_return answer;
}

awaitable<Response> upload_status(ServerState& st, Request& req) {
  auto s = st.uploads()->find(req.param("id"));
  if (!s) co_return Response::empty(404);
  co_return session_answer(*s, true);
}

awaitable<Response> upload_chunk(ServerState& st, Request& req) {
  auto parsed = http::parse_u32_param(req.param("index"));
  if (!parsed) co_return Response::refused(parsed.error());
  const std::uint32_t index = *parsed;

  auto session = st.uploads()->find(req.param("id"));
  if (!session) co_return Response::text(404, "upload 不存在或已取消");
  if (index >= session->chunk_count) co_return Response::text(400, "index 越界");

  const std::uint64_t expected = expected_chunk_length(*session, index);
  if (expected > kMaxChunkWrite) co_return Response::text(413, "块过大");
  if (req.content_length && *req.content_length != expected)
    co_return Response::text(400, fmt::format("块大小不匹配：期望 {}，实际 {}", expected, *req.content_length));

  const std::uint64_t base = std::uint64_t{index} * session->chunk_size;
  if (base > kMaxOffset || expected > kMaxOffset - base)
    co_return Response::text(500, "seek: " + os_error_message(EINVAL));

  // Write-only and never created: a partial file deleted meanwhile must fail here.
  auto copied = co_await req.body->copy_into(session->partial_path, io::OpenFor::write_existing, base, expected);
  if (!copied) {
    const http::BodyError& e = copied.error();
    if (e.kind == http::BodyError::Kind::cannot_open)
      co_return Response::refused(open_refusal("open partial", e.os_error, 500));
    co_return Response::text(500, "stream write: " + e.text);
  }
  const std::uint64_t written = *copied;

  if (written != expected)
    co_return Response::text(400, fmt::format("块大小不匹配：期望 {}，实际写入 {}", expected, written));

  auto progress = st.uploads()->mark_received(session->upload_id, index);
  if (!progress) co_return Response::text(404, "upload 已被清理");
  ChunkUploadResp r;
  r.received = index;
  r.uploaded = std::move(progress->received);
  r.complete = progress->complete;
  co_return Response::json(200, to_json(r));
}

awaitable<Response> complete_upload(ServerState& st, Request& req) {
  auto session = st.uploads()->find(req.param("id"));
  if (!session) co_return Response::text(404, "upload 不存在");
  if (session->received.size() != session->chunk_count)
    co_return Response::text(400, fmt::format("分片未全部到达：{}/{}", session->received.size(), session->chunk_count));

  // Held open from here until the file is registered: an orphan scan skips files
  // this process has open, and the renamed file is not yet in the catalogue.
  FdGuard hold;
  auto finish = [&]() -> std::expected<void, Refusal> {
    hold.reset(io::open(session->partial_path, io::OpenFor::read));
    if (!hold) return std::unexpected(open_refusal("partial 不可读", errno, 500));
    io::FileInfo sb;
    if (io::file_info(hold.get(), sb) != 0) return refuse(500, "partial 不可读: " + os_error_message(errno));
    auto length = sb.size;
    if (length != session->size)
      return refuse(500, fmt::format("文件尺寸不一致：期望 {}，实际 {}", session->size, length));
    std::error_code ec;
    fs::rename(session->partial_path, session->final_path, ec);
    if (ec) return refuse(500, "rename: " + ec.message());
    return {};
  };
  auto renamed = co_await runtime::blocking(finish);
  if (!renamed) co_return Response::refused(renamed.error());

  FileRecord rec;
  rec.id = session->file_id;
  rec.name = session->name;
  rec.size = session->size;
  rec.mime = session->mime;
  rec.uploader_ip = session->uploader_ip;
  rec.created_at = static_cast<std::int64_t>(unix_now());
  rec.path = session->final_path;
  // On the pool like every row write.
  auto share = [&]() -> std::expected<FilePtr, Refusal> {
    auto shared = st.publish_file(
        std::move(rec),
        AuditRow{"upload", session->uploader_ip, fmt::format("{} ({} bytes, chunked)", session->name, session->size)});
    if (!shared) {
      // Not shared: the upload stays open as it was, so completing it can be
      // asked again once the database has room.
      std::error_code ec;
      fs::rename(session->final_path, session->partial_path, ec);
      return std::unexpected(persist_refusal(shared.error()));
    }
    return *shared;
  };
  auto shared = co_await runtime::blocking(share);
  hold.reset();
  if (!shared) co_return Response::refused(shared.error());
  st.uploads()->remove(session->upload_id);
  co_return Response::json(200, complete_upload_json(**shared));
}

awaitable<Response> cancel_upload(ServerState& st, Request& req) {
  auto removed = st.uploads()->remove(req.param("id"));
  if (!removed) co_return Response::empty(404);
  auto drop = [&] {
    std::error_code ec;
    fs::remove(removed->partial_path, ec);
    // rmdir refuses a folder that is not empty, which is what we want.
    io::rmdir(removed->final_path.parent_path());
    return true;
  };
  co_await runtime::blocking(drop);
  co_return Response::empty(204);
}

}  // namespace harbolite::routes

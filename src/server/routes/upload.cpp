// One-shot upload: every part of a multipart/form-data body becomes a shared
// file in a folder of its own, announced as soon as it is on disk.
//
// File work runs on the blocking pool through named callables (core/gcc12.hpp).
// Part data is written straight from the multipart reader's buffer, one read at
// a time, so memory per request stays at about one read whatever the file size.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/address_text.hpp"
#include "core/clock.hpp"
#include "core/gcc12.hpp"
#include "core/log.hpp"
#include "http/multipart.hpp"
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
using http::multipart::Reader;

// One read fills this much before a part's data goes to the pool in one write:
// fewer hops, and the reader's buffer per request stays near 1 MiB.
constexpr std::size_t kReadSize = 1024 * 1024;

// The next event of the body, reading from the connection as the reader
// needs more. Errors are the reader's or the body stream's text.
awaitable<std::expected<Reader::Event, std::string>> pull(Reader& reader, http::BodyStream* body) {
  for (;;) {
    Reader::Event ev = reader.next();
    if (ev.kind == Reader::Kind::error) co_return std::unexpected(reader.error());
    if (ev.kind != Reader::Kind::need_more) co_return ev;
    if (body == nullptr) {
      reader.finish();
      continue;
    }
    std::span<char> room = reader.prepare(kReadSize);
    auto n = co_await body->read_some(room);
    if (!n) co_return std::unexpected(std::move(n.error().text));
    if (*n == 0) {
      reader.finish();
    } else {
      reader.commit(*n);
    }
  }
}

}  // namespace

awaitable<Response> upload_multipart(ServerState& st, Request& req) {
  auto boundary = http::multipart::boundary_from_content_type(req.headers.get("content-type").value_or(""));
  if (!boundary) co_return Response::text(400, boundary.error());

  std::string upload_dir;
  std::uint64_t reserve_mb = 0;
  st.with_config([&](const AppConfig& c) {
    upload_dir = c.upload_dir;
    reserve_mb = c.disk_min_free_mb;
  });
  if (upload_dir.empty()) co_return Response::text(400, "uploadDir 未配置");
  const fs::path root = io::u8path(upload_dir);

  // The reserve is checked once against the whole body, before any part.
  const std::optional<std::uint64_t> length = req.content_length;
  auto prepare_root = [&]() -> std::expected<void, Refusal> {
    if (auto ec = platform::create_folders(root)) return refuse(500, "mkdir: " + ec.message());
    if (length) return check_disk_space(root, *length, reserve_mb);
    return {};
  };
  auto ready = co_await runtime::blocking(prepare_root);
  if (!ready) co_return Response::refused(ready.error());

  const std::string ip = client_ip(req.peer);
  std::vector<FilePtr> uploaded;
  Reader reader(std::move(*boundary));

  for (;;) {
    auto ev = co_await pull(reader, req.body);
    if (!ev) co_return Response::text(400, "multipart: " + ev.error());
    if (ev->kind == Reader::Kind::done) break;
    // Between parts the reader gives only a new part or the end.
    const http::multipart::PartHeaders& headers = reader.headers();

    std::string name = headers.file_name ? *headers.file_name : "unnamed-" + random_id(kUnnamedSuffixLen);
    name = sanitize_file_name(name);
    std::string mime = headers.content_type.value_or("application/octet-stream");
    std::string id = random_id(kFileIdLen);
    const fs::path folder = root / id;
    const fs::path path = folder / io::u8path(disk_file_name(name));

    FdGuard file;
    auto create = [&]() -> std::expected<void, Refusal> {
      if (auto ec = platform::create_folders(folder)) return refuse(500, "mkdir id: " + ec.message());
      file.reset(io::open(path, io::OpenFor::write_new, 0644));
      if (!file) return std::unexpected(open_refusal("create", errno, 500));
      return {};
    };
    auto created = co_await runtime::blocking(create);
    if (!created) co_return Response::refused(created.error());

    std::uint64_t size = 0;
    std::string_view chunk;
    for (;;) {
      auto data = co_await pull(reader, req.body);
      if (!data) co_return Response::text(400, "chunk: " + data.error());
      if (data->kind == Reader::Kind::part_end) break;
      chunk = data->data;
      if (__builtin_add_overflow(size, chunk.size(), &size)) size = std::numeric_limits<std::uint64_t>::max();
      if (size > kMaxPartBytes) {
        // The crossing chunk is not written; the partial part goes with its folder.
        auto discard = [&] {
          file.reset();
          std::error_code ec;
          fs::remove_all(folder, ec);
          return 0;
        };
        co_await runtime::blocking(discard);
        co_return Response::text(413, fmt::format("文件过大，最大 {} MB", kMaxPartBytes / kMiB));
      }
      auto write = [&] { return pwrite_all(file.get(), chunk.data(), chunk.size(), size - chunk.size()); };
      auto written = co_await runtime::blocking(write);
      if (!written) co_return Response::text(500, "write: " + written.error());
    }

    auto finish = [&]() -> std::expected<FilePtr, Refusal> {
      if (file.close() != 0) return refuse(500, "write: " + os_error_message(errno));
      FileRecord rec;
      rec.id = id;
      rec.name = name;
      rec.size = size;
      rec.mime = mime;
      rec.uploader_ip = ip;
      rec.created_at = static_cast<std::int64_t>(unix_now());
      rec.path = path;
      auto added = st.publish_file(std::move(rec), AuditRow{"upload", ip, fmt::format("{} ({} bytes)", name, size)});
      if (!added) {
        // Not shared, so not kept: the bytes would only wait for the clean-up.
        std::error_code ec;
        fs::remove_all(folder, ec);
        return std::unexpected(persist_refusal(added.error()));
      }
      return *added;
    };
    auto added = co_await runtime::blocking(finish);
    if (!added) co_return Response::refused(added.error());
    log::info(log::target::routes, "uploaded {} ({} bytes) from {}", name, size, ip);
    uploaded.push_back(std::move(*added));
  }

  co_return Response::json(200, upload_response_json(uploaded));
}

}  // namespace harbolite::routes

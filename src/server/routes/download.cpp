#include "server/routes/download.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/address_text.hpp"
#include "http/content_disposition.hpp"
#include "http/range.hpp"
#include "http/runtime.hpp"
#include "platform/file_io.hpp"
#include "server/routes/handlers.hpp"

namespace harbolite::routes {
namespace {

// Plain members only: this travels back from the blocking pool through co_await.
struct Opened {
  int fd = -1;
  std::uint64_t len = 0;
  int err = 0;  // why it did not open
};

// Opened without waiting, so that a path swapped for a FIFO cannot hang a pool
// thread in open(). Anything but a regular file (a folder, a device) is treated
// as not there.
Opened open_for_download(const std::filesystem::path& path) {
  Opened out;
  int fd = io::open(path, io::OpenFor::read_no_wait);
  if (fd < 0) {
    out.err = errno;
    // Windows refuses to open a folder as a file, with the error of a file
    // the host may not read: a folder is still not there, not a busy file.
    std::error_code ec;
    if (!is_absence(out.err) && std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
      out.err = ENOENT;
    return out;
  }
  io::FileInfo sb;
  if (io::file_info(fd, sb) != 0) out.err = errno;
  else if (!sb.regular) out.err = ENOENT;
  if (out.err != 0) {
    io::close(fd);
    return out;
  }
  out.fd = fd;
  out.len = sb.size;
  return out;
}

}  // namespace

FilePtr find_shared_file(const ServerState& st, std::string_view id) { return st.registry()->find_file(id); }

awaitable<Response> download_file(ServerState& st, Request& req) {
  FilePtr rec = find_shared_file(st, req.param("id"));
  if (!rec) co_return Response::empty(404);

  // Only a plain download counts as one: range requests are resumes and seeks,
  // a HEAD sends no file. Written before the open, so a vanished file still
  // leaves its row; on the pool, as every registry write.
  std::optional<std::string_view> range = req.headers.get("range");
  if (!range && req.method != http::Method::head) {
    const std::string ip = client_ip(req.peer);
    auto record = [&] {
      st.registry()->record_audit("download", ip, rec->name);
      return true;
    };
    co_await runtime::blocking(record);
  }

  const std::filesystem::path& path = rec->path;
  auto open_fn = [&path] { return open_for_download(path); };
  Opened opened = co_await runtime::blocking(open_fn);
  if (opened.fd < 0) {
    // A file that is there but does not open now (out of descriptors, no
    // access) is no "not found": the client may try again.
    if (is_absence(opened.err)) co_return Response::empty(404);
    co_return Response::refused(open_refusal("open", opened.err, 404));
  }
  // From here the descriptor belongs to the body, whatever the answer.
  http::FileBody file = http::FileBody::own(opened.fd, 0, opened.len);
  const std::uint64_t len = opened.len;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  if (range) span = http::parse_range(*range, len);
  std::string disposition = http::content_disposition(rec->name);
  if (!http::is_valid_header_value(rec->mime) || !http::is_valid_header_value(disposition))
    co_return Response::empty(500);

  Response res;
  res.headers.add("content-type", rec->mime);
  if (span) {
    auto [begin, end] = *span;
    res.status = 206;
    file.offset = begin;
    file.length = end - begin + 1;
    res.headers.add("content-length", std::to_string(file.length));
    res.headers.add("content-range",
                    "bytes " + std::to_string(begin) + "-" + std::to_string(end) + "/" + std::to_string(len));
  } else {
    res.status = 200;
    res.headers.add("content-length", std::to_string(len));
  }
  res.headers.add("accept-ranges", "bytes");
  res.headers.add("content-disposition", std::move(disposition));
  res.body = std::move(file);
  co_return res;
}

}  // namespace harbolite::routes

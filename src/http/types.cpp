/*
 * Copies the request body into files, keeps the header list and derives the request's path and
 * query, and builds responses. copy_to_file gathers reads into one buffer of up to a MiB, and each
 * full buffer is written on a pool thread through runtime::blocking. copy_into opens the file on
 * the pool first, then passes the descriptor to copy_to_file. Headers keeps insertion order and
 * compares names without regard to ASCII case. path() and query() both work on the target after
 * origin_form has reduced an absolute-form target.
 */
#include "http/types.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "http/runtime.hpp"
#include "platform/file_io.hpp"

namespace harbolite::http {

namespace {

// Each pool hop costs two thread switches, so one carries up to a MiB.
constexpr std::size_t kCopyBufferSize = 1024 * 1024;

struct WriteAt {
  int fd;
  const char* data;
  std::size_t len;
  std::uint64_t offset;
  std::expected<void, std::string> operator()() const { return pwrite_all(fd, data, len, offset); }
};

}  // namespace

awaitable<std::expected<std::uint64_t, BodyError>> BodyStream::copy_to_file(int fd, std::uint64_t offset,
                                                                            std::uint64_t length) {
  // The buffer never exceeds the body still wanted, so copying 10 bytes allocates 10 bytes, not a
  // MiB.
  const auto buf_size = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBufferSize, length));
  // A zero length returns at once, with no allocation and no read.
  if (buf_size == 0) co_return std::uint64_t{0};
  auto buf = std::make_unique_for_overwrite<char[]>(buf_size);
  std::uint64_t written = 0;
  bool ended = false;
  while (written < length && !ended) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_size, length - written));
    std::size_t fill = 0;
    // Gather reads into one buffer so each pool hop writes a lot.
    while (fill < want) {
      auto got = co_await read_some(std::span<char>(buf.get() + fill, want - fill));
      if (!got) co_return std::unexpected(std::move(got.error()));
      // The body ended early: what is already buffered is still written below, and the result is
      // then smaller than `length`.
      if (*got == 0) {
        ended = true;
        break;
      }
      fill += *got;
    }
    // Nothing was buffered, which happens only when the body ended right at a buffer boundary.
    if (fill == 0) break;
    const WriteAt write{fd, buf.get(), fill, offset + written};
    auto wrote = co_await runtime::blocking(write);
    if (!wrote) co_return std::unexpected(BodyError::broken(std::move(wrote.error())));
    written += fill;
  }
  co_return written;
}

namespace {

struct OpenFile {
  const std::filesystem::path& path;
  io::OpenFor how;
  std::pair<int, int> operator()() const {
    const int fd = io::open(path, how);
    // errno is read on the same pool thread straight after the open, before the hop back to the
    // loop thread.
    return {fd, fd >= 0 ? 0 : errno};
  }
};

}  // namespace

awaitable<std::expected<std::uint64_t, BodyError>> BodyStream::copy_into(const std::filesystem::path& path,
                                                                         io::OpenFor how, std::uint64_t offset,
                                                                         std::uint64_t length) {
  const OpenFile open{path, how};
  const auto [fd, err] = co_await runtime::blocking(open);
  if (fd < 0) co_return std::unexpected(BodyError::cannot_open(err, os_error_message(err)));
  FdGuard file(fd);
  co_return co_await copy_to_file(file.get(), offset, length);
}

void Headers::add(std::string_view name, std::string_view value) { items_.emplace_back(name, value); }

// For example, items ("A","1") and ("a","2") followed by set("a","3") leave one item ("A","3").
// The first match keeps its own spelling of the name, and later matches are erased.
void Headers::set(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (iequals(it->first, name)) {
      if (!placed) {
        it->second = std::move(value);
        placed = true;
        ++it;
      } else {
        it = items_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) items_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

namespace {

// The origin form of a request target: an absolute-form target
// ("http://host/api/list?x") is routed by its path, as a proxy-aware server must.
std::string_view origin_form(std::string_view t) {
  if (t.empty() || t.front() == '/') return t;
  // A target that neither starts with '/' nor carries an http or https scheme is returned
  // unchanged and routed as written.
  const auto scheme_end = t.find("://");
  if (scheme_end == std::string_view::npos) return t;
  const std::string_view scheme = t.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return t;
  const std::string_view rest = t.substr(scheme_end + 3);
  const auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return "/";
  if (rest[slash] == '?') return t.substr(t.size() - (rest.size() - slash));  // "http://h?q": path "/" below
  return rest.substr(slash);
}

}  // namespace

std::string_view Request::path() const {
  std::string_view t = origin_form(target);
  if (!t.empty() && t.front() == '?') return "/";
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = origin_form(target);
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

awaitable<std::expected<std::string, BodyError>> Request::read_all() {
  std::string out;
  if (!body) co_return out;
  // A declared length over the limit is refused before any byte is read. An undeclared length is
  // left to the body stream's own limit.
  if (content_length && *content_length > body_limit) co_return std::unexpected(BodyError::too_large());
  // Reserved from the declared length, so the appends below do not reallocate when the body
  // matches its header.
  if (content_length) out.reserve(static_cast<std::size_t>(*content_length));
  char buf[16384];
  for (;;) {
    auto n = co_await body->read_some(std::span<char>(buf, sizeof buf));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  co_return out;
}

FileBody FileBody::own(int fd, std::uint64_t offset, std::uint64_t length) {
  FileBody b;
  b.fd = share_fd(fd);
  b.offset = offset;
  b.length = length;
  return b;
}

Response Response::typed(unsigned status, std::string_view content_type, Body body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", content_type);
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body) { return typed(status, kTextPlain, std::move(body)); }

Response Response::json(unsigned status, std::string body) { return typed(status, kJson, std::move(body)); }

Response Response::refused(const Refusal& r) {
  Response res = text(r.status, r.message);
  // Only a 503 tells the client when to retry.
  if (r.status == 503) res.headers.add("retry-after", std::to_string(kRetryAfterSeconds));
  return res;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// ENOTDIR appears when a component of the path is a file, which is treated as a missing target
// too.
bool is_absence(int err) { return err == ENOENT || err == ENOTDIR; }

Refusal open_refusal(std::string_view step, int err, unsigned absent_status) {
  // For example, ENOENT with an absent_status of 404 yields 404, while any other errno yields 503.
  // The message reads "step: " followed by the system's error text.
  return Refusal{is_absence(err) ? absent_status : 503u, std::string(step) + ": " + os_error_message(err)};
}

}  // namespace harbolite::http

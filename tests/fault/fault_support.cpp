/*
 * Support for the fault tests: raw HTTP on loopback through send_streaming and its response
 * parser, plus request builders for text, multipart and chunked uploads. The builders go through a
 * Send function, so they run either on a fresh connection per request or on a kept-alive
 * HttpConnection. Upload content comes from a seeded byte pattern that can be regenerated at any
 * 8-aligned offset: tests write with pattern_bytes and later verify with file_holds_pattern or by
 * comparing a download. The remaining helpers parse /api/list, compare listed sizes with the files
 * on disk, and query the registry database read-only through SQLite.
 */
#include "fault/fault_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

extern char** environ;

namespace harbolite::fault {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// ASCII case-insensitive comparison, used for header names; strings of different lengths are never
// equal.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Clamped to 0, so once the deadline passes poll returns 0 at once and the caller reports a
// timeout.
int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

using testing::parse_json;
using testing::string_at;
using testing::uint_at;

// One answer out of the bytes received so far; nullopt while it is incomplete.
std::optional<HttpResponse> parse_response(const std::string& in, bool eof) {
  // at marks the start of the current response head; it moves past each 100 Continue response.
  std::size_t at = 0;
  for (;;) {
    std::size_t end = in.find("\r\n\r\n", at);
    // The header block is not complete yet.
    if (end == std::string::npos) return std::nullopt;
    HttpResponse res;
    std::string_view head(in.data() + at, end - at);
    std::size_t line_end = head.find("\r\n");
    std::string_view status = head.substr(0, line_end);
    // The status line must be at least "HTTP/x.y NNN", 12 characters; the code is read at offsets
    // 9 to 11, so "HTTP/1.1 200 OK" gives 200.
    if (status.size() < 12 || status.substr(0, 5) != "HTTP/") throw std::runtime_error("bad status line");
    res.status = std::stoi(std::string(status.substr(9, 3)));
    // Walks the header lines after the status line; lines without a colon are skipped, and a value
    // loses its leading spaces only.
    while (line_end != std::string_view::npos) {
      std::size_t next = head.find("\r\n", line_end + 2);
      std::string_view line =
          head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
      line_end = next;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    std::size_t body_at = end + 4;
    // 100 Continue is an interim answer; the real one follows in the same buffer.
    if (res.status == 100) {
      at = body_at;
      continue;
    }
    // 204 and 304 answers carry no body.
    if (res.status == 204 || res.status == 304) return res;
    if (auto cl = res.header("content-length")) {
      std::size_t len = std::stoull(*cl);
      // If the body is short at EOF, that is an error; otherwise the caller waits for more bytes.
      // Bytes past len are ignored.
      if (in.size() < body_at + len) {
        if (eof) throw std::runtime_error("answer cut short");
        return std::nullopt;
      }
      res.body = in.substr(body_at, len);
      return res;
    }
    // Without Content-Length the body runs until the connection closes, so the answer is complete
    // only at EOF.
    if (!eof) return std::nullopt;
    res.body = in.substr(body_at);
    return res;
  }
}

// Mixes the bits so that consecutive inputs give unrelated 64-bit words; the same input always
// gives the same output.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// ---- requests ----

HttpResponse send_streaming(std::uint16_t port, std::string_view method, std::string_view target,
                            const HeaderList& headers, std::string_view body, std::chrono::milliseconds timeout) {
  // Closer closes the descriptor on every return and throw below.
  int fd = harbolite::testing::connect_loopback(port);  // connected first, then non-blocking
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string head;
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    if (iequal(k, "content-length") || iequal(k, "transfer-encoding")) has_length = true;
    head += k + ": " + v + "\r\n";
  }
  // Adds Content-Length unless the caller gave a length or transfer-encoding; a POST with an empty
  // body gets Content-Length: 0.
  if (!has_length && (!body.empty() || method == "POST"))
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // With Connection: close, an answer that has no Content-Length ends at EOF, which parse_response
  // relies on.
  head += "Connection: close\r\n\r\n";

  // The head and the body are sent as two views, each trimmed as send accepts its bytes.
  std::string_view out[2] = {head, body};
  int part = 0;
  bool sending = true;
  std::string in;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before every poll, so a complete answer is returned even while part of the body is
    // still unsent.
    if (auto res = parse_response(in, false)) return *res;
    // POLLOUT is asked for only while there is something left to send; otherwise a writable socket
    // would wake poll again and again.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, millis_left(deadline));
    // One deadline covers the whole exchange, not each single wait.
    if (r == 0) throw std::runtime_error("no answer in time for " + std::string(method) + " " + std::string(target));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        sending = false;  // the server has answered; the rest of the body is not wanted
        continue;
      }
      // n == 0 is EOF, and any hard error also ends the reading; whatever has arrived is then
      // parsed as final.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (auto res = parse_response(in, true)) return *res;
        throw std::runtime_error("connection closed without an answer for " + std::string(target));
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      while (part < 2 && out[part].empty()) ++part;
      if (part == 2) {
        sending = false;
        continue;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd, out[part].data(), out[part].size(), MSG_NOSIGNAL);
      if (n > 0) {
        out[part].remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sending = false;  // refused mid-body: the answer may still be waiting to be read
      }
    }
  }
}

// Each request opens and closes its own connection.
Send streaming_sender(std::uint16_t port) {
  return [port](std::string_view m, std::string_view t, const HeaderList& h, std::string_view b) {
    return send_streaming(port, m, t, h, b);
  };
}

// Captures conn by reference, so conn must outlive the returned Send.
Send connection_sender(testing::HttpConnection& conn) {
  return [&conn](std::string_view m, std::string_view t, const HeaderList& h, std::string_view b) {
    return conn.request(m, t, h, b);
  };
}

// Every part uses the field name "file"; a filename is added only when one is given, and the
// closing boundary ends with "--".
std::string multipart_body(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body.append("--").append(kBoundary).append("\r\nContent-Disposition: form-data; name=\"file\"");
    if (p.file_name) body.append("; filename=\"").append(*p.file_name).append("\"");
    body.append("\r\nContent-Type: ").append(p.content_type).append("\r\n\r\n").append(p.data).append("\r\n");
  }
  body.append("--").append(kBoundary).append("--\r\n");
  return body;
}

HttpResponse post_multipart(const Send& send, const std::vector<Part>& parts) {
  return send("POST", "/api/upload", {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
              multipart_body(parts));
}

ChunkedOutcome chunked_upload(const Send& send, std::string_view name, std::string_view data,
                              std::uint64_t chunk_size) {
  // stage names the step where the outcome stopped and res holds the last answer; file_id is set
  // only when stage is "done".
  ChunkedOutcome out;
  const HeaderList json_type = {{"Content-Type", "application/json"}};
  json::object init;
  init["name"] = name;
  init["size"] = static_cast<std::uint64_t>(data.size());
  init["chunkSize"] = chunk_size;
  out.stage = "init";
  out.res = send("POST", "/api/upload/init", json_type, json::serialize(init));
  if (out.res.status != 200) return out;
  auto v = parse_json(out.res.body);
  if (!v || !v->is_object()) {
    out.stage = "init (not JSON)";
    return out;
  }
  out.upload_id = string_at(v->as_object(), "uploadId");
  const std::uint64_t used = uint_at(v->as_object(), "chunkSize");
  const std::uint64_t count = uint_at(v->as_object(), "chunkCount");
  // The server may choose its own chunk size, and count must equal ceil(size / used); 524,289
  // bytes at 262,144 per chunk needs 3.
  if (out.upload_id.empty() || used == 0 || count != (data.size() + used - 1) / used) {
    out.stage = "init (bad geometry)";
    return out;
  }
  const std::string base = "/api/upload/" + out.upload_id;
  for (std::uint64_t i = 0; i < count; ++i) {
    out.stage = "chunk " + std::to_string(i);
    // substr clamps the last piece to the bytes that are left.
    std::string_view piece = data.substr(static_cast<std::size_t>(i * used), static_cast<std::size_t>(used));
    out.res = send("POST", base + "/chunk/" + std::to_string(i), {{"Content-Type", "application/octet-stream"}}, piece);
    if (out.res.status != 200) return out;
  }
  out.stage = "complete";
  out.res = send("POST", base + "/complete", {}, {});
  if (out.res.status != 200) return out;
  auto done = parse_json(out.res.body);
  if (!done || !done->is_object() || !done->as_object().contains("file") || !done->at("file").is_object()) {
    out.stage = "complete (not JSON)";
    return out;
  }
  out.file_id = string_at(done->at("file").as_object(), "id");
  out.stage = "done";
  return out;
}

HttpResponse post_text(const Send& send, std::string_view content) {
  json::object o;
  o["content"] = content;
  return send("POST", "/api/text", {{"Content-Type", "application/json"}}, json::serialize(o));
}

// ---- the catalogue ----

const ListedFile* Listing::file(std::string_view id) const {
  // Linear search by id; nullptr when the id is absent. text() below works the same way.
  for (const auto& f : files)
    if (f.id == id) return &f;
  return nullptr;
}

const ListedText* Listing::text(std::string_view id) const {
  for (const auto& t : texts)
    if (t.id == id) return &t;
  return nullptr;
}

// Fails on a status other than 200, on a content type that does not start with application/json,
// on missing files or texts arrays, or on any item that is not an object.
std::expected<Listing, std::string> parse_listing(const HttpResponse& res) {
  if (res.status != 200) return std::unexpected("list answered " + std::to_string(res.status) + ": " + res.body);
  if (res.header("content-type").value_or("").rfind("application/json", 0) != 0)
    return std::unexpected("list is not JSON: " + res.header("content-type").value_or("(none)"));
  auto v = parse_json(res.body);
  if (!v || !v->is_object()) return std::unexpected("list body does not parse: " + res.body.substr(0, 200));
  const auto& o = v->as_object();
  auto* files = o.if_contains("files");
  auto* texts = o.if_contains("texts");
  if (!files || !files->is_array() || !texts || !texts->is_array())
    return std::unexpected("list lacks files or texts: " + res.body.substr(0, 200));
  Listing l;
  for (const auto& f : files->as_array()) {
    if (!f.is_object()) return std::unexpected("a listed file is not an object");
    const auto& fo = f.as_object();
    l.files.push_back({string_at(fo, "id"), string_at(fo, "name"), string_at(fo, "mime"), uint_at(fo, "size")});
  }
  for (const auto& t : texts->as_array()) {
    if (!t.is_object()) return std::unexpected("a listed text is not an object");
    l.texts.push_back({string_at(t.as_object(), "id"), string_at(t.as_object(), "content")});
  }
  return l;
}

// Returns one message for each listed file that is missing at upload_dir/id/name or whose size
// differs; an empty result means every listed file matches.
std::vector<std::string> broken_files(const Listing& l, const fs::path& upload_dir) {
  std::vector<std::string> out;
  for (const auto& f : l.files) {
    std::error_code ec;
    auto on_disk = fs::file_size(upload_dir / f.id / f.name, ec);
    if (ec) {
      out.push_back(f.id + " " + f.name + ": missing on disk (" + ec.message() + ")");
    } else if (on_disk != f.size) {
      out.push_back(f.id + " " + f.name + ": listed " + std::to_string(f.size) + " bytes, " + std::to_string(on_disk) +
                    " on disk");
    }
  }
  return out;
}

// Returns an empty string when the open fails, which cannot be told apart from an empty file;
// reads interrupted by a signal are retried.
std::string read_file(const fs::path& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Bytes [at, at + len) of the pattern; at is a multiple of 8.
void pattern_into(std::uint64_t seed, std::size_t at, char* out, std::size_t len) {
  // Block k of the output is splitmix64(seed*constant + k), so any 8-aligned range matches the
  // same bytes of the whole stream, and the last word is cut short; size 10 takes word 0 and 2
  // bytes of word 1.
  for (std::size_t i = 0; i < len; i += 8) {
    std::uint64_t v = splitmix64(seed * 0x100000001b3ULL + (at + i) / 8);
    std::memcpy(out + i, &v, std::min<std::size_t>(8, len - i));
  }
}

}  // namespace

std::string pattern_bytes(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  pattern_into(seed, 0, out.data(), size);
  return out;
}

// False when the file cannot be opened, when any byte differs, or when the file is longer or
// shorter than size.
bool file_holds_pattern(const fs::path& p, std::uint64_t seed, std::size_t size) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char got[65536], want[65536];
  std::size_t at = 0;
  bool same = true;
  for (;;) {
    ssize_t n = ::read(fd, got, sizeof got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto len = static_cast<std::size_t>(n);
    // The file holds more bytes than expected.
    if (at + len > size) {
      same = false;
      break;
    }
    // Reads of a regular file fill the buffer except at its end, so at stays
    // a multiple of 8 until the last piece.
    pattern_into(seed, at, want, len);
    if (std::memcmp(got, want, len) != 0) {
      same = false;
      break;
    }
    at += len;
  }
  ::close(fd);
  // at == size catches a file that ended early.
  return same && at == size;
}

// ---- the database and the process ----

fs::path registry_db(const fs::path& data_home) { return data_home / "com.harbolite.desktop" / "harbolite.db"; }

namespace {

// Closes the handle on every path out of the query functions; sqlite3_close on a null handle does
// nothing.
struct Db {
  sqlite3* h = nullptr;
  ~Db() { sqlite3_close(h); }
};

// The existence check gives its own message for a missing database; the read-only open never
// creates a file.
std::expected<void, std::string> open_read_only(const fs::path& db, Db& out) {
  if (!fs::exists(db)) return std::unexpected("no database at " + db.string());
  if (sqlite3_open_v2(db.c_str(), &out.h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return std::unexpected(std::string("open failed: ") + sqlite3_errmsg(out.h));
  return {};
}

}  // namespace

// Yields "ok" for a sound database; otherwise it yields the reported problems joined by newlines,
// or an error text, and callers compare the result with "ok".
std::string integrity_check(const fs::path& db) {
  Db d;
  if (auto ok = open_read_only(db, d); !ok) return ok.error();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.h, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
    return std::string("prepare failed: ") + sqlite3_errmsg(d.h);
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!out.empty()) out += '\n';
    out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  if (rc != SQLITE_DONE) out += std::string("\nstep failed: ") + sqlite3_errmsg(d.h);
  sqlite3_finalize(st);
  return out;
}

// Maps each file id to its stored path; a repeated id would keep the last row.
std::expected<std::map<std::string, std::string>, std::string> stored_file_paths(const fs::path& db) {
  Db d;
  if (auto ok = open_read_only(db, d); !ok) return std::unexpected(ok.error());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.h, "SELECT id, path FROM files", -1, &st, nullptr) != SQLITE_OK)
    return std::unexpected(std::string("prepare failed: ") + sqlite3_errmsg(d.h));
  std::map<std::string, std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::unexpected(std::string("step failed: ") + sqlite3_errmsg(d.h));
  return out;
}

// VmRSS is reported in kB and multiplied by 1024 here; nullopt comes back when the status file is
// missing or has no such line.
std::optional<std::uint64_t> rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

}  // namespace harbolite::fault

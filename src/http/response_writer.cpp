#include "http/response_writer.hpp"

#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "platform/file_io.hpp"
#include "platform/sockets.hpp"

namespace harbolite::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Limit = std::chrono::steady_clock::duration;

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;
// At most this much of one body held in memory leaves before the thread turns
// to its other connections: one large answer to a fast reader must not hold
// them up.
constexpr std::size_t kTurn = 2u << 20;
// Files from disk go in larger pieces and turns: a download is bulk, and each
// piece costs a look at the page cache and each turn a pass of the loop.
constexpr std::size_t kFilePiece = 4u << 20;
constexpr std::uint64_t kFileTurn = 16u << 20;

bool valid_header(std::string_view name, std::string_view value) {
  if (!text::is_token(name)) return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The header bytes as Beast writes them, so that they leave in the same send as
// a small body (or corked with a file's first bytes).
std::optional<std::string> header_bytes(bhttp::response<bhttp::empty_body>& msg) {
  std::string out;
  bhttp::response_serializer<bhttp::empty_body> sr(msg);
  sr.split(true);
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& bufs) {
      for (auto b : beast::buffers_range_ref(bufs)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(bufs));
    });
  }
  if (ec) return std::nullopt;
  return out;
}

// One piece of a file body, on the blocking pool: a read from a cold or slow
// disk must not hold an I/O thread. The socket is non-blocking, so the call
// never waits for the peer.
struct Piece {
  ssize_t n = 0;
  int err = 0;
};

struct SendfilePiece {
  io::socket_t sock;
  int fd;
  off_t* off;
  std::size_t want;
  Piece operator()() const {
    for (;;) {
      ssize_t n = io::send_file_piece(sock, fd, off, want);
      if (n < 0 && errno == EINTR) continue;
      return {n, n < 0 ? errno : 0};
    }
  }
};

struct ReadPiece {
  int fd;
  char* buf;
  std::size_t want;
  off_t off;
  Piece operator()() const {
    for (;;) {
      ssize_t n = io::pread(fd, buf, want, off);
      if (n < 0 && errno == EINTR) continue;
      return {n, n < 0 ? errno : 0};
    }
  }
};

// Whether the bytes [off, off + len) look resident in the page cache: a
// non-waiting read of one byte at the start, the middle and the end. Such a
// piece is sent from the I/O thread at once; any other goes through the pool,
// so a cold or slow disk never holds an I/O thread.
bool looks_cached(int fd, off_t off, std::size_t len) {
  if (len == 0) return true;
  const off_t spots[] = {off, off + static_cast<off_t>(len / 2), off + static_cast<off_t>(len - 1)};
  for (off_t at : spots) {
    char byte;
    if (io::pread_nowait(fd, &byte, 1, at) != 1) return false;
  }
  return true;
}

// Corked while a file goes out (as nginx's tcp_nopush): the header rides with
// the first bytes and every segment leaves full; uncorking pushes the tail.
struct Cork {
  io::socket_t fd;
  explicit Cork(io::socket_t f) : fd(f) { io::set_cork(fd, true); }
  ~Cork() { io::set_cork(fd, false); }
};

asio::awaitable<void> next_turn(tcp::socket& sock) { co_await asio::post(sock.get_executor(), asio::use_awaitable); }

asio::awaitable<bool> send_file(SocketWatch& watch, tcp::socket& sock, const FileBody& file, Limit limit) {
  off_t off = static_cast<off_t>(file.offset);
  std::uint64_t remaining = file.length;
  std::uint64_t since_turn = 0;
  // A body kept in memory needs no look at the page cache, nor the pool.
  const bool resident = io::is_memory_file(file.fd->get());
  const std::size_t piece_max = resident ? kTurn : kFilePiece;
  const std::uint64_t turn = resident ? kTurn : kFileTurn;
  // Zero-copy from the page cache; plain reads where sendfile refuses the file.
  while (remaining > 0) {
    SendfilePiece piece{sock.native_handle(), file.fd->get(), &off,
                        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece_max))};
    Piece got = resident || looks_cached(piece.fd, off, piece.want) ? piece() : co_await runtime::blocking(piece);
    if (got.n > 0) {
      remaining -= static_cast<std::uint64_t>(got.n);
      // A fast reader never makes sendfile wait: step aside after each turn.
      since_turn += static_cast<std::uint64_t>(got.n);
      if (since_turn >= turn && remaining > 0) {
        since_turn = 0;
        co_await next_turn(sock);
      }
      continue;
    }
    if (got.n == 0) co_return false;  // the file shrank: the body is cut short
    if (got.err == EAGAIN) {
      if (co_await watch.wait(tcp::socket::wait_write, limit)) co_return false;
      continue;
    }
    if (got.err == EINVAL || got.err == ENOSYS) break;
    co_return false;  // EPIPE, ECONNRESET: the peer went away
  }
  if (remaining == 0) co_return true;
  std::vector<char> buf(std::min<std::uint64_t>(remaining, kReadPiece));
  while (remaining > 0) {
    ReadPiece piece{file.fd->get(), buf.data(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf.size())), off};
    Piece got = resident || looks_cached(piece.fd, off, piece.want) ? piece() : co_await runtime::blocking(piece);
    if (got.n <= 0) co_return false;
    off += got.n;
    remaining -= static_cast<std::uint64_t>(got.n);
    const asio::const_buffer b(buf.data(), static_cast<std::size_t>(got.n));
    if (co_await send_all(watch, sock, std::span(&b, 1), limit)) co_return false;
  }
  co_return true;
}

// The header with the first turn of a body held in memory, then the rest turn
// by turn.
asio::awaitable<bool> send_bytes(SocketWatch& watch, tcp::socket& sock, const std::string& head,
                                 std::span<const std::uint8_t> bytes, Limit limit) {
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(bytes.size() - at, kTurn);
    const std::array<asio::const_buffer, 2> bufs = {at == 0 ? asio::buffer(head) : asio::const_buffer(),
                                                    asio::buffer(bytes.data() + at, n)};
    if (co_await send_all(watch, sock, bufs, limit)) co_return false;
    at += n;
    if (at < bytes.size()) co_await next_turn(sock);
  } while (at < bytes.size());
  co_return true;
}

}  // namespace

std::string http_date_now() {
  // One formatting per second and thread.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

asio::awaitable<bool> write_response(SocketWatch& watch, tcp::socket& sock, const Request& req, Response& res,
                                     bool keep_alive, unsigned version, Limit write_limit) {
  for (const auto& [k, v] : res.headers.items()) {
    if (!valid_header(k, v)) {
      res = Response::empty(500);
      add_cors(res);
      break;
    }
  }
  const bool head = req.method == Method::head;
  const bool no_body_status = res.status < 200 || res.status == 204 || res.status == 304;

  bhttp::response<bhttp::empty_body> msg;
  msg.version(11);
  msg.result(res.status);
  for (const auto& [k, v] : res.headers.items()) msg.insert(k, v);
  if (msg.find(bhttp::field::date) == msg.end()) msg.set(bhttp::field::date, http_date_now());

  std::uint64_t length = 0;
  std::span<const std::uint8_t> bytes;
  const FileBody* file = nullptr;
  if (auto* s = std::get_if<std::string>(&res.body)) {
    bytes = {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()};
    length = s->size();
  } else if (auto* sp = std::get_if<std::span<const std::uint8_t>>(&res.body)) {
    bytes = *sp;
    length = sp->size();
  } else if (auto* f = std::get_if<FileBody>(&res.body)) {
    file = f;
    length = f->length;
  } else if (auto* shared = std::get_if<SharedBody>(&res.body); shared && *shared) {
    bytes = {reinterpret_cast<const std::uint8_t*>((*shared)->data()), (*shared)->size()};
    length = (*shared)->size();
  }
  if (!no_body_status && msg.find(bhttp::field::content_length) == msg.end())
    msg.set(bhttp::field::content_length, std::to_string(length));
  msg.keep_alive(keep_alive);
  // An HTTP/1.1 answer says nothing when it keeps the connection; an HTTP/1.0
  // client (ab -k) closes unless it is told.
  if (keep_alive && version < 11) msg.set(bhttp::field::connection, "keep-alive");

  auto head_text = header_bytes(msg);
  if (!head_text) co_return false;
  const bool send_body = !head && !no_body_status && length > 0;
  if (!send_body || !file)
    co_return co_await send_bytes(watch, sock, *head_text, send_body ? bytes : decltype(bytes)(), write_limit);
  Cork cork(sock.native_handle());
  const asio::const_buffer hb = asio::buffer(*head_text);
  if (co_await send_all(watch, sock, std::span(&hb, 1), write_limit)) co_return false;
  co_return co_await send_file(watch, sock, *file, write_limit);
}

}  // namespace harbolite::http

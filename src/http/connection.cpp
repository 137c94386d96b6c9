#include "http/connection.hpp"

#include <array>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/gcc12.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/body_reader.hpp"
#include "http/exact_allocator.hpp"
#include "http/limits.hpp"
#include "http/response_writer.hpp"
#include "http/websocket.hpp"
#include "platform/sockets.hpp"

HARBOLITE_GCC12_FRAME_DELETE_WARNING_OFF

namespace harbolite::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Phase = ConnectionRegistry::Phase;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Beast reads at most the buffer's free capacity (512 bytes when empty):
// large reads are what makes uploads fast.
constexpr std::size_t kReadReserve = 64 * 1024;

Method method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get: return Method::get;
    case bhttp::verb::head: return Method::head;
    case bhttp::verb::post: return Method::post;
    case bhttp::verb::put: return Method::put;
    case bhttp::verb::delete_: return Method::delete_;
    case bhttp::verb::options: return Method::options;
    case bhttp::verb::patch: return Method::patch;
    default: return Method::other;
  }
}

// The answer to a request the server cannot take, sent before it closes.
std::string_view refusal_text(unsigned status) {
  switch (status) {
    case 431: return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n";
    case 501: return "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n";
    default: return "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n";
  }
}

// A header that Beast refused: its status, or none when the client only went
// away (or timed out) and nothing is owed to it.
std::optional<unsigned> refused_header_status(const boost::system::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_transfer_encoding) return 501;
  return 400;  // two different Content-Length values among them
}

// Plain chunked is the only transfer coding the server reads.
bool unsupported_transfer_coding(const bhttp::request_header<>& hdr) {
  std::size_t n = 0;
  bool plain = true;
  for (const auto& f : hdr) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    ++n;
    plain = plain && text::iequals(text::trim_ows(f.value()), "chunked");
  }
  return n > 1 || !plain;
}

void tune_socket(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Dead-peer detection: probes on a silent connection, and a bound on how long
  // sent bytes may stay unacknowledged (a phone that left the Wi-Fi).
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  io::set_keepalive_timing(sock.native_handle(), kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes,
                           static_cast<unsigned>(kUnackedTimeout.count()));
  // Sends and body reads try the socket first and wait only when it would block.
  sock.non_blocking(true, ec);
}

// Closing with request bytes still unread makes the kernel send a reset, which
// can destroy the answer before the client reads it (a refused body, a 413).
// So: send our FIN first, then read and drop what the client still sends,
// for a bounded time and amount, before the descriptor closes.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 1 << 20;

asio::awaitable<void> linger_close(SocketWatch& watch, tcp::socket& sock, bool unread_input) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (unread_input && !watch.is_shut()) {
    const auto until = Clock::now() + kLingerTime;
    std::array<char, 16 * 1024> sink;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      std::size_t n = sock.receive(asio::buffer(sink), 0, ec);
      if (!ec) {
        if (n == 0) break;
        dropped += n;
        continue;
      }
      if (!would_block(ec)) break;
      if (co_await watch.wait(tcp::socket::wait_read, until - Clock::now())) break;
    }
  }
  sock.close(ec);
}

}  // namespace

// One accepted connection. Between requests nothing else of it exists: no
// coroutine, no read buffer, no timer of its own; only this object, the
// socket's registration and one pending readiness wait.
struct Connection {
  Connection(tcp::socket s, std::shared_ptr<const ConnectionHome> h, const asio::ip::address& peer)
      : entry(s.get_executor(), peer), sock(std::move(s)), home(std::move(h)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Ends the registration however the connection ends.
  ~Connection() {
    watch().disarm();
    watch().attach(nullptr);
    boost::system::error_code ignored;
    sock.close(ignored);
    home->registry->remove(entry);
  }

  SocketWatch& watch() { return entry.watch; }
  const ConnectionLimits& limits() const { return home->limits; }

  ConnectionRegistry::Entry entry;
  tcp::socket sock;
  std::shared_ptr<const ConnectionHome> home;
};

namespace {

// What one active phase of a connection shares: from the first byte of a
// request until it waits for a next one with nothing received. Each request
// runs in a coroutine of its own, so that the parser, the request and the
// answer exist only while a request does.
struct ActivePhase {
  Connection& conn;
  const std::shared_ptr<Connection>& owner;
  tcp::socket& sock;
  SocketWatch& watch;
  beast::flat_buffer& buffer;
  bool unread_input = false;  // the client may still be sending what was refused
  const ConnectionLimits& limits() const { return conn.limits(); }
};

enum class Outcome { keep, close, upgraded };

asio::awaitable<Outcome> serve_request(ActivePhase& c, bool started, Clock::time_point header_due) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Parse what the socket holds; wait for it only when the header is not
  // all there. Beast's async read would post its completion when the bytes
  // are already in: a thread wake-up per request.
  boost::system::error_code rec;
  for (;;) {
    bhttp::read_header(c.sock, c.buffer, parser, rec);
    if (!would_block(rec)) break;
    if (!started && c.buffer.size() > 0) {
      started = true;
      header_due = Clock::now() + c.limits().header;
    }
    // Nothing of a request received yet: the stop need not wait for it.
    c.watch.idle = c.buffer.size() == 0;
    c.conn.entry.phase.store(started ? Phase::header : Phase::kept, std::memory_order_relaxed);
    if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
    auto wec = co_await c.watch.wait(tcp::socket::wait_read, started ? header_due - Clock::now() : c.limits().idle);
    c.watch.idle = false;
    c.buffer.reserve(kReadReserve);
    if (wec) {
      rec = wec;
      break;
    }
  }
  c.conn.entry.phase.store(Phase::busy, std::memory_order_relaxed);
  if (rec) {
    // Malformed or oversized requests end this connection only.
    if (auto status = refused_header_status(rec)) {
      const std::string date = "date: " + http_date_now() + "\r\n\r\n";
      const asio::const_buffer bufs[] = {asio::buffer(refusal_text(*status)), asio::buffer(date)};
      co_await send_all(c.watch, c.sock, bufs, c.limits().write);
      c.unread_input = true;
    }
    co_return Outcome::close;
  }

  auto& hdr = parser.get();
  if (unsupported_transfer_coding(hdr)) {
    const std::string date = "date: " + http_date_now() + "\r\n\r\n";
    const asio::const_buffer bufs[] = {asio::buffer(refusal_text(501)), asio::buffer(date)};
    co_await send_all(c.watch, c.sock, bufs, c.limits().write);
    c.unread_input = true;
    co_return Outcome::close;
  }
  Request req;
  req.method = method_of(hdr.method());
  req.method_name = std::string(hdr.method_string());
  req.target = std::string(hdr.target());
  for (const auto& f : hdr) req.headers.add(f.name_string(), f.value());
  req.peer = c.conn.entry.peer();
  if (auto cl = hdr.find(bhttp::field::content_length); cl != hdr.end())
    req.content_length = text::parse_decimal(cl->value());
  bool expect_continue = false;
  if (auto ex = hdr.find(bhttp::field::expect); ex != hdr.end())
    expect_continue = text::iequals(ex->value(), "100-continue");
  BodyReader body(c.watch, c.sock, c.buffer, parser, expect_continue && !parser.is_done(), c.limits());
  req.body = &body;

  Response res;
  try {
    res = co_await c.conn.home->router->handle(req);
  } catch (const std::exception& e) {
    log::error(log::target::server, "handler failed: {}", e.what());
    res = Response::empty(500);
    add_cors(res);
  }

  if (res.upgrade) {
    // The websocket keeps its own buffers; this one is not needed any more.
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    // The websocket holds the watch, and with it this connection, until it ends.
    co_await run_websocket(std::move(c.sock), std::shared_ptr<SocketWatch>(c.owner, &c.conn.watch()), hdr,
                           std::move(res.upgrade), c.limits());
    co_return Outcome::upgraded;
  }

  bool keep = hdr.keep_alive() && !res.close && body.done() && !c.conn.home->registry->stopping();
  c.unread_input = !body.done();
  bool ok = co_await write_response(c.watch, c.sock, req, res, keep, hdr.version(), c.limits().write);
  co_return ok&& keep ? Outcome::keep : Outcome::close;
}

}  // namespace

namespace {

// The first request's header is due a header limit after the accept; a later
// one's after its first byte, which may take an idle limit. kLaterRequest in
// place of the first one's deadline.
constexpr Clock::time_point kLaterRequest = Clock::time_point::min();

void await_request(std::shared_ptr<Connection> c, bool looked, Clock::time_point first_due);

// Serves requests while the client sends them; when it has nothing more to
// say, the connection goes back to waiting without a coroutine.
asio::awaitable<void> serve_active(std::shared_ptr<Connection> owner, Clock::time_point first_due) {
  Connection& conn = *owner;
  beast::flat_buffer buffer;
  buffer.reserve(kReadReserve);
  ActivePhase c{conn, owner, conn.sock, conn.watch(), buffer};
  bool idle_again = false;
  boost::system::error_code ec;
  for (;;) {
    if (conn.home->registry->stopping()) break;
    const bool first = first_due != kLaterRequest;
    const bool started = first || buffer.size() > 0;
    const Clock::time_point header_due = first ? first_due : Clock::now() + conn.limits().header;
    first_due = kLaterRequest;
    if (!started && conn.sock.available(ec) == 0 && !ec) {
      idle_again = true;
      break;
    }
    const Outcome next = co_await serve_request(c, started, header_due);
    if (next == Outcome::upgraded) co_return;
    if (next == Outcome::close) break;
  }
  if (idle_again) {
    await_request(std::move(owner), true, kLaterRequest);
    co_return;
  }
  co_await linger_close(conn.watch(), conn.sock, c.unread_input);
}

void close_quietly(Connection& c) {
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.sock.close(ec);
}

void spawn_active(std::shared_ptr<Connection> c, Clock::time_point first_due) {
  auto ex = c->sock.get_executor();
  asio::co_spawn(ex, serve_active(std::move(c), first_due), [](std::exception_ptr) {});
}

// The completion of an idle connection's readiness wait. Its own allocator
// type (rather than a binder around it, which would double the operation's
// executors) keeps the operation at its own size.
struct ReadyForRequest {
  std::shared_ptr<Connection> c;
  Clock::time_point first_due;

  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  void operator()(const boost::system::error_code& ec) {
    Connection& conn = *c;
    conn.watch().idle = false;
    const bool expired = conn.watch().disarm();
    if (ec || expired || conn.watch().is_shut()) return close_quietly(conn);
    // Readable with nothing to read is the client's end of the stream (or a
    // failure): close. Handing it to a request would find it idle again and
    // wait, to be woken again at once, for ever.
    boost::system::error_code pec;
    if (conn.sock.available(pec) == 0 && !pec) {
      char byte;
      conn.sock.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, pec);
      if (pec == asio::error::would_block || pec == asio::error::try_again)
        return await_request(std::move(c), true, first_due);
    }
    if (pec) return close_quietly(conn);
    spawn_active(std::move(c), first_due);
  }
};

// Waiting for the first byte of a request (the first one: under the header
// limit from the accept; a later one: under the idle limit) as a plain
// completion handler. The readiness starts the request's coroutine. `looked`:
// the caller has just found the socket empty.
void await_request(std::shared_ptr<Connection> c, bool looked, Clock::time_point first_due) {
  Connection& conn = *c;
  if (conn.home->registry->stopping()) return close_quietly(conn);
  boost::system::error_code ec;
  if (!looked && conn.sock.available(ec) > 0 && !ec) return spawn_active(std::move(c), first_due);
  const auto limit = first_due != kLaterRequest ? first_due - Clock::now() : Clock::duration(conn.limits().idle);
  if (ec || conn.watch().is_shut() || limit <= Clock::duration::zero()) return close_quietly(conn);
  // Nothing of a request received: the stop need not wait for it.
  conn.watch().idle = true;
  conn.entry.phase.store(first_due != kLaterRequest ? Phase::header : Phase::kept, std::memory_order_relaxed);
  conn.watch().arm(limit);
  conn.sock.async_wait(tcp::socket::wait_read, ReadyForRequest{std::move(c), first_due});
}

}  // namespace

void start_connection(tcp::socket sock, std::shared_ptr<const ConnectionHome> home, const asio::ip::address& peer) {
  auto c = std::make_shared<Connection>(std::move(sock), std::move(home), peer);
  const Clock::time_point header_due = Clock::now() + c->limits().header;
  tune_socket(c->sock);
  c->watch().attach(&c->sock);
  const auto ex = c->sock.get_executor();
  // Registered last: from here on a stop may shut it, on its loop, where the
  // rest of its life runs.
  c->home->registry->add(c->entry);
  asio::post(ex, [c = std::move(c), header_due]() mutable { await_request(std::move(c), false, header_due); });
}

}  // namespace harbolite::http

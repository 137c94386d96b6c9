#include "server/http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace harbolite {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadPiece = 256 * 1024;
constexpr std::uint64_t kYieldEvery = 16u << 20;

http::Method method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get: return http::Method::get;
    case bhttp::verb::head: return http::Method::head;
    case bhttp::verb::post: return http::Method::post;
    case bhttp::verb::put: return http::Method::put;
    case bhttp::verb::delete_: return http::Method::delete_;
    case bhttp::verb::options: return http::Method::options;
    case bhttp::verb::patch: return http::Method::patch;
    default: return http::Method::other;
  }
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Sends every byte of `bufs`. The socket is non-blocking: each send goes out
// at once and the coroutine waits only while the socket's buffer is full.
// (An async write that completes at once still goes through the scheduler's
// queue and wakes another worker thread: several futex calls per answer.)
template <class Buffers>
asio::awaitable<boost::system::error_code> send_all(tcp::socket& sock, const Buffers& bufs,
                                                    tcp::socket::message_flags flags = 0) {
  beast::buffers_suffix<Buffers> rest(bufs);
  while (beast::buffer_bytes(rest) > 0) {
    boost::system::error_code ec;
    std::size_t n = sock.send(rest, flags, ec);
    if (!ec) {
      rest.consume(n);
      continue;
    }
    if (!would_block(ec)) co_return ec;
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, tuple_awaitable);
    if (wec) co_return wec;
  }
  co_return boost::system::error_code{};
}

// The request body. A body with a Content-Length (every upload) is read
// straight from the socket into the caller's buffer, filling it before it
// returns: no copy through the parser's buffer, and few, large reads for the
// handler to write. Chunked bodies go through Beast's parser.
class BodyReader final : public http::BodyStream {
 public:
  BodyReader(beast::tcp_stream& stream, beast::flat_buffer& buf, Parser& parser, bool expect_continue)
      : stream_(stream), buf_(buf), parser_(parser), expect_continue_(expect_continue) {
    if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
      direct_ = true;
      remaining_ = *parser_.content_length();
    }
  }

  void set_limit(std::uint64_t limit) override { limit_ = limit; }
  bool done() const override { return direct_ ? remaining_ == 0 : parser_.is_done(); }

  http::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> out) override {
    if (!error_.empty()) co_return std::unexpected(error_);
    if (done() || out.empty()) co_return std::size_t{0};
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto ec = co_await send_all(stream_.socket(), asio::buffer(kContinue));
      if (ec) co_return fail(ec.message());
    }
    if (direct_) co_return co_await read_direct(out);
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      auto [ec, n] = co_await bhttp::async_read(stream_, buf_, parser_, tuple_awaitable);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = out.size() - parser_.get().body().size;
      if (ec) co_return fail(ec == bhttp::error::partial_message ? std::string(kClosedEarly) : ec.message());
      consumed_ += got;
      if (consumed_ > limit_) co_return fail("length limit exceeded");
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

 private:
  static constexpr std::string_view kClosedEarly = "connection closed before message completed";

  http::awaitable<std::expected<std::size_t, std::string>> read_direct(std::span<char> out) {
    // One byte past the route's limit is enough to tell that it was crossed.
    std::uint64_t room = std::min<std::uint64_t>(out.size(), remaining_);
    if (limit_ != std::numeric_limits<std::uint64_t>::max()) room = std::min(room, limit_ - consumed_ + 1);
    const std::size_t want = static_cast<std::size_t>(room);
    // First what the header read already took off the socket.
    std::size_t got = asio::buffer_copy(asio::buffer(out.data(), want), buf_.data());
    buf_.consume(got);
    auto& sock = stream_.socket();
    while (got < want) {
      boost::system::error_code ec;
      std::size_t n = sock.receive(asio::buffer(out.data() + got, want - got), 0, ec);
      if (!ec) {
        got += n;
        continue;
      }
      if (!would_block(ec)) co_return fail(ec == asio::error::eof ? std::string(kClosedEarly) : ec.message());
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (wec) co_return fail(wec.message());
    }
    consumed_ += got;
    remaining_ -= got;
    if (consumed_ > limit_) co_return fail("length limit exceeded");
    co_return got;
  }

  std::unexpected<std::string> fail(std::string msg) {
    error_ = std::move(msg);
    return std::unexpected(error_);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool expect_continue_;
  bool direct_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t consumed_ = 0;
  std::string error_;
};

class BeastWebSocket final : public http::WebSocket {
 public:
  explicit BeastWebSocket(ws::stream<beast::tcp_stream> s) : ws_(std::move(s)) {}

  http::awaitable<bool> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
    co_return !ec;
  }
  http::awaitable<bool> send_ping() override {
    auto [ec] = co_await ws_.async_ping({}, tuple_awaitable);
    co_return !ec;
  }
  http::awaitable<bool> close() override {
    auto [ec] = co_await ws_.async_close(ws::close_reason(ws::close_code::none), tuple_awaitable);
    co_return !ec;
  }
  // Streams the message through a small buffer, so no connection makes the
  // server hold a whole client message. Beast checks its limit against each
  // frame header as it arrives; raising the limit to "bytes so far + one frame"
  // before every read gives both the per-frame and the per-message limit.
  http::awaitable<ReadResult> read_and_drop() override {
    std::uint64_t so_far = 0;
    for (;;) {
      ws_.read_message_max(std::min(message_max_, so_far + frame_max_));
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(rbuf_), tuple_awaitable);
      if (ec == ws::error::closed) co_return ReadResult::closed;
      if (ec) co_return ReadResult::error;
      so_far += n;
      if (ws_.is_message_done()) co_return ReadResult::message;
    }
  }
  void set_read_limits(std::uint64_t message_max, std::uint64_t frame_max) override {
    message_max_ = message_max;
    frame_max_ = frame_max;
  }

 private:
  ws::stream<beast::tcp_stream> ws_;
  std::array<char, 16 * 1024> rbuf_{};
  std::uint64_t message_max_ = 64ull * 1024 * 1024;
  std::uint64_t frame_max_ = 16ull * 1024 * 1024;
};

// One HTTP connection as the shutdown sees it.
struct ConnCtl {
  tcp::socket* sock = nullptr;  // touched only on the connection's strand
  bool idle = false;
};

}  // namespace

struct ServerTask::Impl : std::enable_shared_from_this<ServerTask::Impl> {
  explicit Impl(asio::io_context& io) : acceptor(asio::make_strand(io)) {}

  tcp::acceptor acceptor;
  std::shared_ptr<const http::Router> router;
  tcp::endpoint local;

  std::mutex mu;
  bool stopping = false;
  bool finished = false;
  std::size_t live = 0;  // the accept loop and every HTTP connection
  std::uint64_t next_conn = 0;
  std::unordered_map<std::uint64_t, std::pair<asio::any_io_executor, std::shared_ptr<ConnCtl>>> conns;
  std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> joiners;
  std::condition_variable done_cv;

  void enter() {
    std::lock_guard l(mu);
    ++live;
  }
  void leave() {
    std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> wake;
    {
      std::lock_guard l(mu);
      if (--live != 0) return;
      finished = true;
      wake.swap(joiners);
    }
    done_cv.notify_all();
    for (auto& ch : wake) ch->try_send(boost::system::error_code{});
  }
  bool is_stopping() {
    std::lock_guard l(mu);
    return stopping;
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket sock);
  asio::awaitable<bool> write_response(beast::tcp_stream& stream, const http::Request& req, http::Response& res,
                                       bool keep_alive);
};

std::expected<std::shared_ptr<ServerTask>, std::string> ServerTask::bind(const tcp::endpoint& ep,
                                                                         std::shared_ptr<const http::Router> router) {
  std::shared_ptr<ServerTask> task(new ServerTask());
  task->impl_ = std::make_shared<Impl>(runtime::io());
  auto& acc = task->impl_->acceptor;
  boost::system::error_code ec;
  // Close-on-exec from the start: a spawned program must not inherit the
  // listener (it would keep the port) or any connection.
  int lfd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd < 0) return std::unexpected(os_error_text(errno));
  acc.assign(ep.protocol(), lfd, ec);
  // Lets a restarted server bind while old connections sit in TIME_WAIT; on
  // Linux a port that another socket listens on still refuses the bind.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(128, ec);
  if (!ec) acc.non_blocking(true, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  task->impl_->local = acc.local_endpoint(ec);
  if (ec) task->impl_->local = ep;
  task->impl_->router = std::move(router);
  return task;
}

ServerTask::~ServerTask() = default;

tcp::endpoint ServerTask::local_endpoint() const { return impl_->local; }

void ServerTask::start() {
  auto impl = impl_;
  impl->enter();
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), [impl](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(log::target::server, "HTTP server error: {}", ex.what());
      }
    }
    impl->leave();
  });
}

void ServerTask::shutdown() {
  auto impl = impl_;
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<ConnCtl>>> idle;
  {
    std::lock_guard l(impl->mu);
    if (impl->stopping) return;
    impl->stopping = true;
    for (auto& [id, c] : impl->conns) idle.push_back(c);
  }
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& [exec, ctl] : idle) {
    asio::post(exec, [ctl] {
      if (ctl->idle && ctl->sock) {
        boost::system::error_code ec;
        ctl->sock->cancel(ec);
      }
    });
  }
}

asio::awaitable<void> ServerTask::join() {
  auto impl = impl_;
  auto ch = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
      co_await asio::this_coro::executor, 1);
  {
    std::lock_guard l(impl->mu);
    if (impl->finished) co_return;
    impl->joiners.push_back(ch);
  }
  co_await ch->async_receive(tuple_awaitable);
}

void ServerTask::join_blocking() {
  std::unique_lock l(impl_->mu);
  impl_->done_cv.wait(l, [&] { return impl_->finished; });
}

asio::awaitable<void> ServerTask::Impl::accept_loop() {
  log::info(log::target::server, "HTTP server listening on {}",
            local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                    : fmt::format("{}:{}", local.address().to_string(), local.port()));
  auto self = shared_from_this();
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
    if (is_stopping()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // accept4 sets close-on-exec atomically; asio's accept cannot.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors and the like: back off briefly and go on serving.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    boost::system::error_code aec;
    tcp::socket sock(asio::make_strand(runtime::io()));
    sock.assign(local.protocol(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    enter();
    auto exec = sock.get_executor();
    // The session leaves the live count itself (at its end, or when it upgrades).
    asio::co_spawn(exec, session(std::move(sock)), [self](std::exception_ptr) {});
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

asio::awaitable<void> ServerTask::Impl::session(tcp::socket sock) {
  struct Live {
    Impl* impl;
    bool active = true;
    void release() {
      if (active) {
        active = false;
        impl->leave();
      }
    }
    ~Live() { release(); }
  } live_guard{this};
  auto ctl = std::make_shared<ConnCtl>();
  std::uint64_t id;
  {
    std::lock_guard l(mu);
    id = next_conn++;
    conns.emplace(id, std::make_pair(sock.get_executor(), ctl));
  }
  struct Unregister {
    Impl* impl;
    std::uint64_t id;
    std::shared_ptr<ConnCtl> ctl;
    ~Unregister() {
      ctl->sock = nullptr;
      std::lock_guard l(impl->mu);
      impl->conns.erase(id);
    }
  } unregister{this, id, ctl};

  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  sock.set_option(tcp::no_delay(true), ec);
  // Sends and body reads try the socket first and wait only when it would block.
  sock.non_blocking(true, ec);
  beast::tcp_stream stream(std::move(sock));
  ctl->sock = &stream.socket();
  beast::flat_buffer buffer;
  // Beast reads at most the buffer's free capacity (512 bytes when empty):
  // large reads are what makes uploads fast.
  buffer.reserve(64 * 1024);

  for (;;) {
    if (is_stopping()) break;
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Parse what the socket holds; wait for it only when the header is not
    // all there. Beast's async read would post its completion when the bytes
    // are already in: a thread wake-up per request.
    boost::system::error_code rec;
    for (;;) {
      bhttp::read_header(stream.socket(), buffer, parser, rec);
      if (!would_block(rec)) break;
      ctl->idle = true;
      auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
      ctl->idle = false;
      if (wec) {
        rec = wec;
        break;
      }
    }
    if (rec) {
      // Malformed or oversized requests end this connection only.
      if (rec == bhttp::error::header_limit || rec == bhttp::error::bad_target || rec == bhttp::error::bad_method ||
          rec == bhttp::error::bad_version || rec == bhttp::error::bad_field || rec == bhttp::error::bad_value ||
          rec == bhttp::error::bad_line_ending || rec == bhttp::error::bad_content_length ||
          rec == bhttp::error::bad_transfer_encoding || rec == bhttp::error::bad_chunk) {
        std::string_view msg = rec == bhttp::error::header_limit
                                   ? "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
                                   : "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(msg), tuple_awaitable);
      }
      break;
    }

    auto& hdr = parser.get();
    http::Request req;
    req.method = method_of(hdr.method());
    req.method_name = std::string(hdr.method_string());
    req.target = std::string(hdr.target());
    for (const auto& f : hdr) req.headers.add(f.name_string(), f.value());
    req.peer = peer.address();
    if (auto cl = hdr.find(bhttp::field::content_length); cl != hdr.end()) req.content_length = parse_decimal(cl->value());
    bool expect_continue = false;
    if (auto ex = hdr.find(bhttp::field::expect); ex != hdr.end()) expect_continue = http::iequals(ex->value(), "100-continue");
    BodyReader body(stream, buffer, parser, expect_continue && !parser.is_done());
    req.body = &body;

    http::Response res;
    try {
      res = co_await router->handle(req);
    } catch (const std::exception& e) {
      log::error(log::target::server, "handler failed: {}", e.what());
      res = http::Response::empty(500);
      res.headers.add("access-control-allow-origin", "*");
    }

    if (res.upgrade) {
      {
        std::lock_guard l(mu);
        conns.erase(id);
      }
      unregister.ctl->sock = nullptr;
      // The websocket keeps its own buffers; this one is not needed any more.
      buffer.clear();
      buffer.shrink_to_fit();
      ws::stream<beast::tcp_stream> wsock(std::move(stream));
      wsock.set_option(ws::stream_base::timeout{std::chrono::seconds(30), ws::stream_base::none(), false});
      wsock.read_message_max(64ull * 1024 * 1024);
      wsock.write_buffer_bytes(128 * 1024);
      // The upgraded socket no longer belongs to the HTTP server's graceful wait.
      live_guard.release();
      auto [aec] = co_await wsock.async_accept(hdr, tuple_awaitable);
      if (aec) co_return;
      auto socket = std::make_shared<BeastWebSocket>(std::move(wsock));
      co_await res.upgrade(socket);
      co_return;
    }

    bool keep = hdr.keep_alive() && !res.close && body.done() && !is_stopping();
    bool ok = co_await write_response(stream, req, res, keep);
    if (!ok || !keep) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

asio::awaitable<bool> ServerTask::Impl::write_response(beast::tcp_stream& stream, const http::Request& req,
                                                       http::Response& res, bool keep_alive) {
  for (const auto& [k, v] : res.headers.items()) {
    if (!valid_header(k, v)) {
      res = http::Response::empty(500);
      res.headers.add("access-control-allow-origin", "*");
      break;
    }
  }
  const bool head = req.method == http::Method::head;
  const bool no_body_status = res.status < 200 || res.status == 204 || res.status == 304;

  bhttp::response<bhttp::empty_body> msg;
  msg.version(11);
  msg.result(res.status);
  for (const auto& [k, v] : res.headers.items()) msg.insert(k, v);

  std::uint64_t length = 0;
  std::span<const std::uint8_t> bytes;
  const http::FileBody* file = nullptr;
  if (auto* s = std::get_if<std::string>(&res.body)) {
    bytes = {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()};
    length = s->size();
  } else if (auto* sp = std::get_if<std::span<const std::uint8_t>>(&res.body)) {
    bytes = *sp;
    length = sp->size();
  } else if (auto* f = std::get_if<http::FileBody>(&res.body)) {
    file = f;
    length = f->length;
  } else if (auto* shared = std::get_if<http::SharedBody>(&res.body); shared && *shared) {
    bytes = {reinterpret_cast<const std::uint8_t*>((*shared)->data()), (*shared)->size()};
    length = (*shared)->size();
  }
  if (!no_body_status && msg.find(bhttp::field::content_length) == msg.end())
    msg.set(bhttp::field::content_length, std::to_string(length));
  msg.keep_alive(keep_alive);

  // The header as Beast writes it, taken as bytes so that it leaves in the
  // same send as a small body (or corked with the file's first bytes).
  std::string head_bytes;
  {
    bhttp::response_serializer<bhttp::empty_body> sr(msg);
    sr.split(true);
    boost::system::error_code sec;
    while (!sec && !sr.is_header_done()) {
      sr.next(sec, [&](boost::system::error_code&, const auto& bufs) {
        for (auto b : beast::buffers_range_ref(bufs)) head_bytes.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(bufs));
      });
    }
    if (sec) co_return false;
  }
  auto& sock = stream.socket();
  const bool send_body = !head && !no_body_status && length > 0;
  if (!send_body || !file) {
    const std::array<asio::const_buffer, 2> bufs = {
        asio::buffer(head_bytes), send_body ? asio::buffer(bytes.data(), bytes.size()) : asio::const_buffer()};
    auto ec = co_await send_all(sock, bufs);
    co_return !ec;
  }
  // Corked while the file goes out (as nginx's tcp_nopush): the header rides
  // with the first bytes and every segment leaves full; uncorking pushes the tail.
  struct Cork {
    int fd;
    explicit Cork(int f) : fd(f) { set(1); }
    ~Cork() { set(0); }
    void set(int on) const { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  } cork(sock.native_handle());
  if (auto hec = co_await send_all(sock, asio::buffer(head_bytes))) co_return false;

  // Zero-copy from the page cache; plain reads where sendfile refuses the file.
  off_t off = static_cast<off_t>(file->offset);
  std::uint64_t remaining = file->length;
  bool use_sendfile = true;
  std::uint64_t since_yield = 0;
  while (remaining > 0 && use_sendfile) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 4u << 20));
    ssize_t n = ::sendfile(sock.native_handle(), *file->fd, &off, want);
    if (n > 0) {
      remaining -= static_cast<std::uint64_t>(n);
      // A fast reader never makes sendfile block; step aside now and then so
      // that one download does not hold a worker thread to its end.
      since_yield += static_cast<std::uint64_t>(n);
      if (since_yield >= kYieldEvery && remaining > 0) {
        since_yield = 0;
        co_await asio::post(sock.get_executor(), use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return false;  // the file shrank: the body is cut short
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, tuple_awaitable);
      if (wec) co_return false;
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      use_sendfile = false;
      break;
    }
    co_return false;
  }
  if (remaining > 0) {
    std::vector<char> buf(std::min<std::uint64_t>(remaining, kReadPiece));
    while (remaining > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf.size()));
      ssize_t n = ::pread(*file->fd, buf.data(), want, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return false;
      off += n;
      remaining -= static_cast<std::uint64_t>(n);
      if (auto wec = co_await send_all(sock, asio::buffer(buf.data(), static_cast<std::size_t>(n)))) co_return false;
    }
  }
  co_return true;
}

}  // namespace harbolite

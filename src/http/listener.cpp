#include "http/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "http/connection.hpp"
#include "http/limits.hpp"
#include "http/runtime.hpp"
#include "platform/file_io.hpp"
#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace harbolite::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A descriptor held in reserve, given up for one accept when the process has
// none left, so that the accept loop can still take a connection.
class SpareDescriptor {
 public:
  SpareDescriptor() { reopen(); }
  ~SpareDescriptor() { close(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  bool is_open() const { return fd_ >= 0; }
  bool reopen() {
    if (fd_ < 0) fd_ = io::open("/dev/null", io::OpenFor::read);
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) io::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

namespace {
asio::ip::address peer_address(const io::PeerAddress& p) {
  if (!p.v6) return asio::ip::address_v4({p.bytes[0], p.bytes[1], p.bytes[2], p.bytes[3]});
  asio::ip::address_v6::bytes_type b;
  std::copy(std::begin(p.bytes), std::end(p.bytes), b.begin());
  return asio::ip::address_v6(b, p.scope);
}
}  // namespace

struct HttpListener::Impl : std::enable_shared_from_this<HttpListener::Impl> {
  explicit Impl(asio::io_context& io) : acceptor(asio::make_strand(io)) {}

  tcp::acceptor acceptor;
  tcp::endpoint local;
  std::shared_ptr<http::ConnectionRegistry> connections = std::make_shared<http::ConnectionRegistry>();
  std::shared_ptr<const http::ConnectionHome> home;

  asio::awaitable<void> accept_loop();
  // Where the loop waits on readiness: accept(2) itself, in runs.
  asio::awaitable<void> accept_in_runs();
  // Elsewhere through Asio's accept.
  asio::awaitable<void> accept_through_asio();
  // Whether a connection just accepted from `peer` is served: not when its
  // address holds its share already, nor at the descriptor limit when no
  // connection may make room for it. One refused is closed at once; it costs
  // the server no more than the accept (a crowd that comes straight back must
  // not outpace it, or the accept queue stays full for everyone).
  bool admit(const asio::ip::address& peer, bool at_limit);

  // Memory a burst of connections freed goes back to the system once the
  // server has been quiet for a whole period after it. The timer holds only
  // this, never the listener and the server's state behind it.
  struct IdleTrim {
    explicit IdleTrim(const asio::any_io_executor& ex, std::shared_ptr<http::ConnectionRegistry> c)
        : timer(ex), connections(std::move(c)) {}
    asio::steady_timer timer;
    std::shared_ptr<http::ConnectionRegistry> connections;
    std::uint64_t seen = 0;
    bool due = false;
  };
  static constexpr std::chrono::seconds kQuietPeriod{5};
  std::shared_ptr<IdleTrim> trim = std::make_shared<IdleTrim>(acceptor.get_executor(), connections);
  static void schedule_trim(std::shared_ptr<IdleTrim> t);
};

void HttpListener::Impl::schedule_trim(std::shared_ptr<IdleTrim> t) {
  t->timer.expires_after(kQuietPeriod);
  auto& timer = t->timer;
  timer.async_wait([t = std::move(t)](const boost::system::error_code& ec) mutable {
    if (ec || t->connections->stopping()) return;
    const std::uint64_t added = t->connections->added();
    if (added != t->seen) {
      t->seen = added;
      t->due = true;
    } else if (t->due) {
      t->due = false;
      asio::post(runtime::blocking_pool(), [] { platform::release_free_memory(); });
    }
    schedule_trim(std::move(t));
  });
}

std::expected<std::shared_ptr<HttpListener>, std::string> HttpListener::bind(const tcp::endpoint& ep,
                                                                             std::shared_ptr<const http::Router> router,
                                                                             const http::ConnectionLimits& limits) {
  std::shared_ptr<HttpListener> listener(new HttpListener());
  listener->impl_ = std::make_shared<Impl>(runtime::io());
  auto& acc = listener->impl_->acceptor;
  boost::system::error_code ec;
  // Close-on-exec from the start: a spawned program must not inherit the
  // listener (it would keep the port) or any connection.
  io::socket_t lfd = io::open_stream_socket(ep.protocol().family());
  if (lfd == io::kNoSocket)
    return std::unexpected(platform::os_error_text(std::error_code(errno, std::generic_category())));
  acc.assign(ep.protocol(), lfd, ec);
  // Lets a restarted server bind while old connections sit in TIME_WAIT; on
  // Linux a port that another socket listens on still refuses the bind.
  if (!ec) {
    if (const int err = io::set_listener_reuse(acc.native_handle())) ec.assign(err, boost::system::system_category());
  }
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(http::kListenBacklog, ec);
  if (!ec) acc.non_blocking(true, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  listener->impl_->local = acc.local_endpoint(ec);
  if (ec) listener->impl_->local = ep;
  listener->impl_->home = std::make_shared<const http::ConnectionHome>(
      http::ConnectionHome{std::move(router), listener->impl_->connections, limits});
  return listener;
}

HttpListener::~HttpListener() = default;

tcp::endpoint HttpListener::local_endpoint() const { return impl_->local; }

void HttpListener::start() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [t = impl->trim] { Impl::schedule_trim(t); });
  impl->connections->enter();
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), [impl](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(log::target::server, "HTTP server error: {}", ex.what());
      }
    }
    impl->connections->leave();
  });
}

void HttpListener::shutdown() {
  auto impl = impl_;
  if (!impl->connections->begin_stop()) return;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->trim->timer.cancel();
  });
  // After the grace period every socket still open is shut, whatever its
  // client does; the timer holds nothing that keeps the server's state.
  auto timer = std::make_shared<asio::steady_timer>(runtime::io(), impl->home->limits.stop_grace);
  std::weak_ptr<http::ConnectionRegistry> weak = impl->connections;
  timer->async_wait([timer, weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto reg = weak.lock()) reg->shut_all();
  });
}

asio::awaitable<void> HttpListener::join() {
  auto connections = impl_->connections;
  co_await connections->join();
}

void HttpListener::join_blocking() { impl_->connections->join_blocking(); }

asio::awaitable<void> HttpListener::Impl::accept_loop() {
  log::info(log::target::server, "HTTP server listening on {}",
            local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                    : fmt::format("{}:{}", local.address().to_string(), local.port()));
  auto self = shared_from_this();
  if (io::loop_waits_on_readiness()) co_await accept_in_runs();
  else co_await accept_through_asio();
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

// IOCP has no readiness wait for a listener: accept through Asio (into the
// connection's own loop), then keep spawned programs from inheriting the
// connection.
asio::awaitable<void> HttpListener::Impl::accept_through_asio() {
  for (;;) {
    tcp::socket sock(runtime::connection_io());
    auto [ec] = co_await acceptor.async_accept(sock, tuple_awaitable);
    if (connections->stopping()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    io::keep_from_children(sock.native_handle());
    boost::system::error_code pec;
    const asio::ip::address peer = sock.remote_endpoint(pec).address();
    if (pec || !admit(peer, false)) continue;
    http::start_connection(std::move(sock), home, peer);
  }
}

asio::awaitable<void> HttpListener::Impl::accept_in_runs() {
  SpareDescriptor spare;
  constexpr int kAcceptRun = 64;
  int run = 0;
  for (;;) {
    // A crowd arriving at once is taken in runs, without a wait per accept:
    // a queue that fills up drops the next client's handshake for a second.
    if (run == 0 || run >= kAcceptRun) {
      run = 0;
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
      if (connections->stopping()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;
      }
    } else if (connections->stopping()) {
      break;
    }
    ++run;
    io::PeerAddress from;
    io::socket_t fd = io::accept_connection(acceptor.native_handle(), from);
    bool at_limit = false;
    if (fd == io::kNoSocket && (errno == EMFILE || errno == ENFILE)) {
      // Out of descriptors: the spare makes room for one accept, and the new
      // connection takes the place of one that has not sent its header yet.
      // Refused at once when none may go for it.
      if (spare.is_open()) {
        spare.close();
        fd = io::accept_connection(acceptor.native_handle(), from);
        at_limit = true;
        if (fd == io::kNoSocket) spare.reopen();
      } else if (!spare.reopen()) {
        // The descriptor of the connection shut last is on its way back; if
        // none is, one goes now, or no one (the host's own machine neither)
        // is accepted again.
        asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(2));
        co_await t.async_wait(tuple_awaitable);
        if (!spare.reopen() && !connections->evict_one(std::nullopt)) {
          asio::steady_timer wait(acceptor.get_executor(), std::chrono::milliseconds(50));
          co_await wait.async_wait(tuple_awaitable);
        }
      }
      if (fd == io::kNoSocket) continue;
    } else if (fd == io::kNoSocket) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) run = 0;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      // Other failures: back off briefly and go on serving.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    const asio::ip::address peer = peer_address(from);
    const bool admitted = admit(peer, at_limit);
    if (!admitted) io::close_socket(fd);
    if (at_limit) spare.reopen();
    if (!admitted) continue;
    boost::system::error_code aec;
    // No strand: the loop has one thread, which serialises the connection.
    tcp::socket sock(runtime::connection_io());
    sock.assign(local.protocol(), fd, aec);
    if (aec) {
      io::close_socket(fd);
      continue;
    }
    http::start_connection(std::move(sock), home, peer);
  }
}

bool HttpListener::Impl::admit(const asio::ip::address& peer, bool at_limit) {
  return connections->has_room_for(peer, home->limits.per_peer) && (!at_limit || connections->evict_one(peer));
}

}  // namespace harbolite::http

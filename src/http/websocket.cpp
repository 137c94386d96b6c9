#include "http/websocket.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "http/limits.hpp"
#include "http/response_writer.hpp"

namespace harbolite::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(ws::stream<beast::tcp_stream> s, std::shared_ptr<SocketWatch> watch,
                 std::chrono::milliseconds write_limit)
      : ws_(std::move(s)), watch_(std::move(watch)), write_limit_(write_limit) {}

  // A client that takes no byte of a message within the write limit is shut
  // out; the send then fails and the forwarder ends.
  awaitable<bool> send_text(std::string text) override {
    ws_.text(true);
    watch_->arm(write_limit_);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
    co_return !watch_->disarm() && !ec;
  }
  awaitable<bool> send_ping() override {
    watch_->arm(write_limit_);
    auto [ec] = co_await ws_.async_ping({}, tuple_awaitable);
    co_return !watch_->disarm() && !ec;
  }
  awaitable<bool> close() override {
    watch_->arm(write_limit_);
    auto [ec] = co_await ws_.async_close(ws::close_reason(ws::close_code::none), tuple_awaitable);
    co_return !watch_->disarm() && !ec;
  }
  // Streams the message through a small buffer, so no connection makes the
  // server hold a whole client message. Beast checks its limit against each
  // frame header as it arrives; raising the limit to "bytes so far + one frame"
  // before every read gives both the per-frame and the per-message limit.
  awaitable<ReadResult> read_and_drop() override {
    std::uint64_t so_far = 0;
    for (;;) {
      ws_.read_message_max(std::min(message_max_, so_far + frame_max_));
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(rbuf_), tuple_awaitable);
      if (ec == ws::error::closed) co_return ReadResult::closed;
      if (ec) {
        // Shut to make room at the descriptor limit (or at the stop): the
        // descriptor goes back now, not when the sending side next fails to
        // send, which may be a keep-alive period away.
        if (watch_->is_shut()) {
          boost::system::error_code ignored;
          socket().close(ignored);
        }
        co_return ReadResult::error;
      }
      so_far += n;
      if (ws_.is_message_done()) co_return ReadResult::message;
    }
  }
  void set_read_limits(std::uint64_t message_max, std::uint64_t frame_max) override {
    message_max_ = message_max;
    frame_max_ = frame_max;
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

 private:
  ws::stream<beast::tcp_stream> ws_;
  std::shared_ptr<SocketWatch> watch_;
  std::chrono::milliseconds write_limit_;
  std::array<char, 16 * 1024> rbuf_{};
  std::uint64_t message_max_ = kWebSocketMessageMax;
  std::uint64_t frame_max_ = kWebSocketFrameMax;
};

}  // namespace

asio::awaitable<void> run_websocket(tcp::socket sock, std::shared_ptr<SocketWatch> watch,
                                    const bhttp::request<bhttp::buffer_body>& request, UpgradeHandler handler,
                                    const ConnectionLimits& limits) {
  ws::stream<beast::tcp_stream> wsock(beast::tcp_stream(std::move(sock)));
  watch->attach(&beast::get_lowest_layer(wsock).socket());
  // The close handshake waits at most this long for the client's answer.
  wsock.set_option(ws::stream_base::timeout{std::chrono::seconds(30), ws::stream_base::none(), false});
  // The 101 names the product, not the library and its version; it carries
  // the date like every answer.
  wsock.set_option(ws::stream_base::decorator([](ws::response_type& res) {
    res.set(bhttp::field::server, "Harbolite");
    res.set(bhttp::field::date, http_date_now());
  }));
  wsock.read_message_max(kWebSocketMessageMax);
  wsock.write_buffer_bytes(128 * 1024);
  watch->arm(limits.write);
  auto [aec] = co_await wsock.async_accept(request, tuple_awaitable);
  if (watch->disarm() || aec) {
    watch->attach(nullptr);
    co_return;
  }
  auto socket = std::make_shared<BeastWebSocket>(std::move(wsock), watch, limits.sync_write);
  watch->attach(&socket->socket());
  co_await handler(socket);
  watch->attach(nullptr);
}

}  // namespace harbolite::http

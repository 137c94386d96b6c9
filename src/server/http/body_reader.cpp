#include "server/http/body_reader.hpp"

#include <boost/beast/http/read.hpp>

#include "server/http/limits.hpp"

namespace harbolite::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kClosedEarly = "connection closed before message completed";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string wait_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return "request body timed out";
  if (ec == asio::error::shut_down) return "server stopping";
  return ec.message();
}
}  // namespace

BodyReader::BodyReader(SocketWatch& watch, tcp::socket& sock, boost::beast::flat_buffer& buf, RequestParser& parser,
                       bool expect_continue)
    : watch_(watch), sock_(sock), buf_(buf), parser_(parser), expect_continue_(expect_continue) {
  if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
    direct_ = true;
    remaining_ = *parser_.content_length();
  }
}

std::unexpected<std::string> BodyReader::fail(std::string msg) {
  error_ = std::move(msg);
  return std::unexpected(error_);
}

awaitable<std::expected<std::size_t, std::string>> BodyReader::read_some(std::span<char> out) {
  if (!error_.empty()) co_return std::unexpected(error_);
  if (done() || out.empty()) co_return std::size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    const asio::const_buffer b = asio::buffer(kContinue);
    if (auto ec = co_await send_all(watch_, sock_, std::span(&b, 1))) co_return fail(ec.message());
  }
  if (direct_) co_return co_await read_direct(out);
  co_return co_await read_chunked(out);
}

awaitable<std::expected<std::size_t, std::string>> BodyReader::read_chunked(std::span<char> out) {
  const auto limit = connection_limits().body_read;
  for (;;) {
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    boost::system::error_code ec;
    bhttp::read_some(sock_, buf_, parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = out.size() - parser_.get().body().size;
    consumed_ += got;
    if (consumed_ > limit_) co_return fail("length limit exceeded");
    if (got > 0 || parser_.is_done()) co_return got;
    if (would_block(ec)) {
      if (auto wec = co_await watch_.wait(tcp::socket::wait_read, limit)) co_return fail(wait_failure(wec));
      continue;
    }
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
      co_return fail(std::string(kClosedEarly));
    if (ec) co_return fail(ec.message());
  }
}

awaitable<std::expected<std::size_t, std::string>> BodyReader::read_direct(std::span<char> out) {
  // One byte past the route's limit is enough to tell that it was crossed.
  std::uint64_t room = std::min<std::uint64_t>(out.size(), remaining_);
  if (limit_ != std::numeric_limits<std::uint64_t>::max()) room = std::min(room, limit_ - consumed_ + 1);
  const std::size_t want = static_cast<std::size_t>(room);
  // First what the header read already took off the socket.
  std::size_t got = asio::buffer_copy(asio::buffer(out.data(), want), buf_.data());
  buf_.consume(got);
  const auto limit = connection_limits().body_read;
  while (got < want) {
    boost::system::error_code ec;
    std::size_t n = sock_.receive(asio::buffer(out.data() + got, want - got), 0, ec);
    if (!ec) {
      got += n;
      continue;
    }
    if (!would_block(ec)) co_return fail(ec == asio::error::eof ? std::string(kClosedEarly) : ec.message());
    if (auto wec = co_await watch_.wait(tcp::socket::wait_read, limit)) co_return fail(wait_failure(wec));
  }
  consumed_ += got;
  remaining_ -= got;
  if (consumed_ > limit_) co_return fail("length limit exceeded");
  co_return got;
}

}  // namespace harbolite::http

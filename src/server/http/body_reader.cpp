#include "server/http/body_reader.hpp"

#ifndef _WIN32
#include <poll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/beast/http/read.hpp>

#include "core/posix_io.hpp"
#include "core/runtime.hpp"
#include "core/socket_io.hpp"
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

// Socket to file on a pool thread: each piece is received and written by the
// same thread while it is still in that core's cache, with no hop between the
// two, until the socket has nothing more (the coroutine then waits for it on
// its own strand, under the body-read limit) or the budget is spent (so that
// one upload does not hold a pool thread for long).
constexpr std::size_t kPumpPiece = 256 * 1024;
constexpr std::uint64_t kPumpBudget = 4u << 20;
constexpr int kPeerClosed = -1;
// When the socket runs dry, the pump waits this long for more before it hands
// the wait back to the coroutine: a sender on a fast link refills it within
// that, and each hand-back costs two thread wake-ups. It lingers only within
// kPumpHold of its start, so a sender that trickles cannot keep a pool thread.
constexpr int kPumpLingerMs = 2;
constexpr auto kPumpHold = std::chrono::milliseconds(10);

// Whether the socket has something to read within `ms` milliseconds.
bool readable_within(io::socket_t sock, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(sock), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
#else
  pollfd p{sock, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
#endif
}

struct PumpResult {
  std::uint64_t moved = 0;
  int sock_err = 0;  // errno of the receive, EAGAIN when it would block, kPeerClosed at its end
  std::string disk_error;
};

struct Pump {
  io::socket_t sock;
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
  // What the header read already took off the socket, written first.
  const char* lead = nullptr;
  std::size_t lead_len = 0;
  PumpResult operator()() const {
    // One piece buffer per pool thread, kept: no allocation per upload.
    thread_local const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kPumpPiece);
    PumpResult r;
    if (lead_len > 0) {
      if (auto w = pwrite_all(fd, lead, lead_len, offset); !w) {
        r.disk_error = std::move(w.error());
        return r;
      }
      r.moved = lead_len;
    }
    const std::uint64_t budget = std::max<std::uint64_t>(std::min(length, kPumpBudget), lead_len);
    const auto hold_until = std::chrono::steady_clock::now() + kPumpHold;
    while (r.moved < budget) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPumpPiece, budget - r.moved));
      const ssize_t n = io::recv_nowait(sock, piece.get(), want);
      if (n < 0) {
        const int err = errno;
        if (err == EAGAIN && std::chrono::steady_clock::now() < hold_until && readable_within(sock, kPumpLingerMs))
          continue;
        r.sock_err = err;
        return r;
      }
      if (n == 0) {
        r.sock_err = kPeerClosed;
        return r;
      }
      if (auto w = pwrite_all(fd, piece.get(), static_cast<std::size_t>(n), offset + r.moved); !w) {
        r.disk_error = std::move(w.error());
        return r;
      }
      r.moved += static_cast<std::uint64_t>(n);
    }
    return r;
  }
};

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
    const bool sent = co_await answer_continue();
    if (!sent) co_return std::unexpected(error_);
  }
  if (direct_) co_return co_await read_direct(out);
  co_return co_await read_chunked(out);
}

awaitable<bool> BodyReader::answer_continue() {
  if (!expect_continue_) co_return true;
  expect_continue_ = false;
  const asio::const_buffer b = asio::buffer(kContinue);
  if (auto ec = co_await send_all(watch_, sock_, std::span(&b, 1))) {
    fail(ec.message());
    co_return false;
  }
  co_return true;
}

awaitable<std::expected<std::uint64_t, std::string>> BodyReader::copy_to_file(int fd, std::uint64_t offset,
                                                                            std::uint64_t length) {
  if (!direct_) co_return co_await BodyStream::copy_to_file(fd, offset, length);
  if (!error_.empty()) co_return std::unexpected(error_);
  std::uint64_t room = std::min(length, remaining_);
  bool over = false;
  if (limit_ != std::numeric_limits<std::uint64_t>::max() && room > limit_ - consumed_) {
    room = limit_ - consumed_;
    over = true;
  }
  if (room > 0 && expect_continue_) {
    const bool sent = co_await answer_continue();
    if (!sent) co_return std::unexpected(error_);
  }
  std::uint64_t done = 0;
  const auto limit = connection_limits().body_read;
  while (done < room) {
    Pump pump{sock_.native_handle(), fd, offset + done, room - done};
    if (done == 0) {
      pump.lead = static_cast<const char*>(buf_.data().data());
      pump.lead_len = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), room));
    }
    PumpResult r = co_await runtime::blocking(pump);
    if (done == 0) buf_.consume(pump.lead_len);
    done += r.moved;
    consumed_ += r.moved;
    remaining_ -= r.moved;
    if (!r.disk_error.empty()) co_return std::unexpected(std::move(r.disk_error));
    if (r.sock_err == 0) continue;
    if (r.sock_err == EAGAIN) {
      if (auto wec = co_await watch_.wait(tcp::socket::wait_read, limit)) co_return fail(wait_failure(wec));
      continue;
    }
    co_return fail(r.sock_err == kPeerClosed ? std::string(kClosedEarly) : os_error_message(r.sock_err));
  }
  if (over) co_return fail("length limit exceeded");
  co_return done;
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

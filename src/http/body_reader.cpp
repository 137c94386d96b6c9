/*
 * Reads a request body for the handlers in one of two modes chosen at construction. An unfinished,
 * unchunked body with a Content-Length is taken straight from the socket (read_direct, or
 * pump_to_file for copies into files); any other body goes through Beast's parser (read_chunked).
 * All paths share consumed_ for the route's limit, the began_ clock with wait_limit for timeouts,
 * and error_, which fail records so later calls repeat the failure. A pending 100 Continue answer
 * is sent once, right before the first body byte is wanted.
 */
#include "http/body_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/beast/http/read.hpp>

#include "http/runtime.hpp"
#include "http/splice_pump.hpp"
#include "platform/file_io.hpp"
#include "platform/sockets.hpp"

namespace harbolite::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kClosedEarly = "connection closed before message completed";
// The interim answer sent once to a client that asked for 100-continue.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Maps a failed wait to the body error's message; the timeout and shutdown codes get wording of
// their own.
std::string wait_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return "request body timed out";
  if (ec == asio::error::shut_down) return "server stopping";
  return ec.message();
}

}  // namespace

BodyReader::BodyReader(SocketWatch& watch, tcp::socket& sock, boost::beast::flat_buffer& buf, RequestParser& parser,
                       bool expect_continue, const ConnectionLimits& limits)
    : watch_(watch),
      sock_(sock),
      buf_(buf),
      parser_(parser),
      read_limit_(limits.body_read),
      grace_(limits.body_grace),
      min_rate_(std::max<std::uint64_t>(limits.body_min_rate, 1)),
      write_limit_(limits.write),
      expect_continue_(expect_continue) {
  // remaining_ counts the body bytes still owed, including any the header read already buffered.
  if (!parser_.is_done() && !parser_.chunked() && parser_.content_length()) {
    direct_ = true;
    remaining_ = *parser_.content_length();
  }
}

std::chrono::steady_clock::duration BodyReader::wait_limit(std::uint64_t pending) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A wait before any read starts the body's clock as well.
  if (!began_) began_ = now;
  // Bounded, so that no count of bytes overflows the clock.
  constexpr std::uint64_t kMaxEarnedSeconds = 1'000'000;
  // Earned time is what the received bytes take at min_rate_ bytes per second. Example: min_rate_
  // 1000 and 2500 bytes give 2 s plus 500 ms, so with a 10 s grace the deadline is 12.5 s after
  // the first read; at 12 s the wait may last 500 ms, or less if read_limit_ is shorter.
  const std::uint64_t got = consumed_ + pending;
  const auto earned = std::chrono::seconds(std::min(got / min_rate_, kMaxEarnedSeconds)) +
                      std::chrono::milliseconds((got % min_rate_) * 1000 / min_rate_);
  const auto due = *began_ + grace_ + std::chrono::duration_cast<Clock::duration>(earned);
  // Deadline passed: zero, which wait_readable turns into a timeout.
  if (due <= now) return Clock::duration::zero();
  return std::min<Clock::duration>(read_limit_, due - now);
}

awaitable<boost::system::error_code> BodyReader::wait_readable(std::uint64_t pending) {
  const auto limit = wait_limit(pending);
  // A zero or negative limit fails at once as timed_out, without asking the watch to wait.
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return asio::error::timed_out;
  co_return co_await watch_.wait(tcp::socket::wait_read, limit);
}

// Keeps a copy in error_ and returns another, so this failure and every later one are the same.
std::unexpected<BodyError> BodyReader::fail(BodyError e) {
  error_ = std::move(e);
  return std::unexpected(*error_);
}

awaitable<std::expected<std::size_t, BodyError>> BodyReader::read_some(std::span<char> out) {
  // A broken body stays broken: every call after a failure repeats it.
  if (error_) co_return std::unexpected(*error_);
  // An empty buffer or a finished body reads zero bytes and sends no interim answer.
  if (done() || out.empty()) co_return std::size_t{0};
  if (!began_) began_ = std::chrono::steady_clock::now();
  // The client holds its body until told to go on, so this precedes the first read.
  if (expect_continue_) {
    const bool sent = co_await answer_continue();
    if (!sent) co_return std::unexpected(*error_);
  }
  if (direct_) co_return co_await read_direct(out);
  co_return co_await read_chunked(out);
}

awaitable<bool> BodyReader::answer_continue() {
  if (!expect_continue_) co_return true;
  // Cleared before sending, so a failed send is not tried again; fail keeps its error.
  expect_continue_ = false;
  const asio::const_buffer b = asio::buffer(kContinue);
  if (auto ec = co_await send_all(watch_, sock_, std::span(&b, 1), write_limit_)) {
    fail(ec.message());
    co_return false;
  }
  co_return true;
}

awaitable<std::expected<std::uint64_t, BodyError>> BodyReader::copy_to_file(int fd, std::uint64_t offset,
                                                                            std::uint64_t length) {
  // Only direct bodies are pumped; others use BodyStream's own copy.
  if (!direct_) co_return co_await BodyStream::copy_to_file(fd, offset, length);
  // With no path, the pump writes into the descriptor the caller opened.
  co_return co_await pump_to_file(fd, nullptr, io::OpenFor::write_existing, offset, length);
}

awaitable<std::expected<std::uint64_t, BodyError>> BodyReader::copy_into(const std::filesystem::path& path,
                                                                         io::OpenFor how, std::uint64_t offset,
                                                                         std::uint64_t length) {
  // With an interim answer still to send, the open comes first on its own: a
  // file that cannot be opened is refused before the client sends its body.
  if (!direct_ || expect_continue_ || length == 0) co_return co_await BodyStream::copy_into(path, how, offset, length);
  int fd = -1;
  // The pump opens the file itself on the blocking pool and stores the descriptor in fd.
  auto copied = co_await pump_to_file(fd, &path, how, offset, length);
  // Closed here whatever the outcome, once the pump opened it.
  if (fd >= 0) io::close(fd);
  co_return copied;
}

awaitable<std::expected<std::uint64_t, BodyError>> BodyReader::pump_to_file(int& fd,
                                                                            const std::filesystem::path* open_path,
                                                                            io::OpenFor open_for, std::uint64_t offset,
                                                                            std::uint64_t length) {
  if (error_) co_return std::unexpected(*error_);
  // room is what this copy may move: the requested length, cut to the body's remaining bytes and
  // to what the route's limit still allows. Example: limit 100, consumed 60, length 50: room
  // becomes 40 and over is set, so after 40 bytes the body fails as too large.
  std::uint64_t room = std::min(length, remaining_);
  bool over = false;
  if (limit_ != std::numeric_limits<std::uint64_t>::max() && room > limit_ - consumed_) {
    room = limit_ - consumed_;
    over = true;
  }
  if (!began_) began_ = std::chrono::steady_clock::now();
  // No interim answer when nothing is to be moved.
  if (room > 0 && expect_continue_) {
    const bool sent = co_await answer_continue();
    if (!sent) co_return std::unexpected(*error_);
  }
  std::uint64_t done = 0;
  const io::socket_t sock = sock_.native_handle();
  // The next request's first bytes must wake the connection again.
  int low_water = 1;
  // The destructor runs on every exit, errors included, and resets the socket's low-water mark
  // only when a pump changed it.
  struct LowWaterReset {
    io::socket_t sock;
    int& mark;
    ~LowWaterReset() {
      if (mark != 1) io::set_receive_low_water(sock, 1);
    }
  } reset{sock, low_water};
  // The socket is detached from its loop for each pump and reattached before any wait on it.
  LoopDetach loop(sock_);
  while (done < room) {
    Pump pump{sock, &fd, open_path, open_for, offset + done, room - done};
    pump.low_water = &low_water;
    // Only the first pump gets the bytes the header read already buffered, at most room of them;
    // they are consumed only after it reports back.
    if (done == 0) {
      pump.lead = static_cast<const char*>(buf_.data().data());
      pump.lead_len = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), room));
    }
    loop.detach();
    PumpResult r = co_await runtime::blocking(pump);
    // An open failure is returned without fail, so error_ stays clear.
    if (r.open_err != 0) co_return std::unexpected(BodyError::cannot_open(r.open_err, os_error_message(r.open_err)));
    if (done == 0) buf_.consume(pump.lead_len);
    done += r.moved;
    consumed_ += r.moved;
    remaining_ -= r.moved;
    // Disk errors are likewise returned without being recorded in error_; the bytes moved are
    // counted first.
    if (!r.disk_error.empty()) co_return std::unexpected(BodyError::broken(std::move(r.disk_error)));
    if (watch_.is_shut()) {
      // Shut while out of the loop's hands: the shutdown takes effect now.
      if (loop.attach()) watch_.shut();
      co_return fail(wait_failure(asio::error::shut_down));
    }
    // No socket error: the loop condition decides whether another pump is needed for the rest.
    if (r.sock_err == 0) continue;
    // The socket must be back on its loop before it is waited on; if it cannot rejoin, the body is
    // broken as a lost connection.
    if (!loop.attach()) co_return fail("connection lost");
    // Nothing to read yet: wait for readiness under the body's deadline, then pump the rest.
    if (r.sock_err == EAGAIN) {
      if (auto wec = co_await wait_readable()) co_return fail(wait_failure(wec));
      continue;
    }
    co_return fail(r.sock_err == kPeerClosed ? std::string(kClosedEarly) : os_error_message(r.sock_err));
  }
  if (over) co_return fail(BodyError::too_large());
  co_return done;
}

awaitable<std::expected<std::size_t, BodyError>> BodyReader::read_chunked(std::span<char> out) {
  for (;;) {
    // buffer_body writes into the caller's span; after the read, body.size is what is left of it,
    // so got is out.size() minus that.
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    boost::system::error_code ec;
    bhttp::read_some(sock_, buf_, parser_, ec);
    // need_buffer only means the span is full, which is not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = out.size() - parser_.get().body().size;
    consumed_ += got;
    // The bytes already copied into out count before the check, so the limit is tested after each
    // read.
    if (consumed_ > limit_) co_return fail(BodyError::too_large());
    // Returns as soon as any body bytes arrive, or with zero once the message is complete; a read
    // that only consumed framing loops again.
    if (got > 0 || parser_.is_done()) co_return got;
    if (would_block(ec)) {
      if (auto wec = co_await wait_readable()) co_return fail(wait_failure(wec));
      continue;
    }
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
      co_return fail(std::string(kClosedEarly));
    if (ec) co_return fail(ec.message());
  }
}

awaitable<std::expected<std::size_t, BodyError>> BodyReader::read_direct(std::span<char> out) {
  // One byte past the route's limit is enough to tell that it was crossed.
  std::uint64_t room = std::min<std::uint64_t>(out.size(), remaining_);
  // Example: limit 100 with 100 consumed gives room 1; reading that byte makes consumed_ 101, past
  // the limit.
  if (limit_ != std::numeric_limits<std::uint64_t>::max()) room = std::min(room, limit_ - consumed_ + 1);
  const std::size_t want = static_cast<std::size_t>(room);
  // First what the header read already took off the socket.
  std::size_t got = asio::buffer_copy(asio::buffer(out.data(), want), buf_.data());
  buf_.consume(got);
  // Fills the whole `want` before returning, waiting whenever the non-blocking socket would block.
  while (got < want) {
    boost::system::error_code ec;
    std::size_t n = sock_.receive(asio::buffer(out.data() + got, want - got), 0, ec);
    if (!ec) {
      got += n;
      continue;
    }
    if (!would_block(ec)) co_return fail(ec == asio::error::eof ? std::string(kClosedEarly) : ec.message());
    // got is passed as pending because these bytes are not yet in consumed_, so the deadline
    // credits them.
    if (auto wec = co_await wait_readable(got)) co_return fail(wait_failure(wec));
  }
  // consumed_ and remaining_ advance only once the span is full.
  consumed_ += got;
  remaining_ -= got;
  // Crossing the limit fails the body even though the bytes are already in out.
  if (consumed_ > limit_) co_return fail(BodyError::too_large());
  co_return got;
}

}  // namespace harbolite::http

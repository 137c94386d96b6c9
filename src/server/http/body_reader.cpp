#include "server/http/body_reader.hpp"

#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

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
// same thread, with no hop between the two, until the socket has nothing more
// (the coroutine then waits for it on its loop, under the body-read limit) or
// the budget is spent (so that one upload does not hold a pool thread for long).
// Where the system can, the bytes are spliced: from the socket's buffers into
// the page cache with one copy instead of two, and never through our memory.
constexpr std::size_t kPumpPiece = 256 * 1024;
constexpr std::size_t kSplicePiece = 1024 * 1024;
constexpr std::uint64_t kPumpBudget = 4u << 20;
// The socket reports readable only once this much has arrived (or all the body
// still owes): a fast sender's bytes are taken in a few large pieces instead of
// a wake-up for every segment.
constexpr std::uint64_t kLowWater = 256 * 1024;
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

// Streams writing into one file take turns here rather than on the file's
// own lock, where the kernel lets waiters spin for the whole of a long write
// (a quarter of the CPU with four streams, for no more bytes per second). A
// waiter sleeps, and its socket keeps filling its pipe meanwhile. Files are
// spread over the stripes by identity; two uploads that share one only take
// turns.
std::mutex& write_turn(int fd) {
  static std::array<std::mutex, 64> stripes;
#ifdef _WIN32
  (void)fd;
  return stripes[0];
#else
  struct stat st{};
  if (::fstat(fd, &st) != 0) return stripes[0];
  const std::uint64_t key = (static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) << 40)) *
                            0x9E3779B97F4A7C15ull;
  return stripes[key >> 58];
#endif
}

struct PumpResult {
  std::uint64_t moved = 0;
  int sock_err = 0;  // errno of the receive, EAGAIN when it would block, kPeerClosed at its end
  int open_err = 0;  // errno of the open, when the pump was to open the file
  std::string disk_error;
};

struct Pump {
  io::socket_t sock;
  int* fd;  // opened here when it is -1 and `open_path` is given
  const std::filesystem::path* open_path;
  int open_flags;
  std::uint64_t offset;
  std::uint64_t length;
  // What the header read already took off the socket, written first.
  const char* lead = nullptr;
  std::size_t lead_len = 0;
  // The socket's receive low-water mark as last set (1 is the system's).
  int* low_water = nullptr;

  PumpResult operator()() const {
    PumpResult r;
    if (*fd < 0 && open_path) {
      *fd = io::open(*open_path, open_flags);
      if (*fd < 0) {
        r.open_err = errno;
        return r;
      }
    }
    const int fd = *this->fd;
    if (lead_len > 0) {
      if (auto w = pwrite_all(fd, lead, lead_len, offset); !w) {
        r.disk_error = std::move(w.error());
        return r;
      }
      r.moved = lead_len;
    }
    const std::uint64_t budget = std::max<std::uint64_t>(std::min(length, kPumpBudget), lead_len);
    const auto hold_until = std::chrono::steady_clock::now() + kPumpHold;
    bool splice = true;
    std::mutex* turn = nullptr;
    while (r.moved < budget) {
      int err = 0;
      if (splice) {
        if (!turn) turn = &write_turn(fd);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSplicePiece, budget - r.moved));
        const io::FileSplice f = io::splice_to_file(sock, fd, offset + r.moved, want, turn);
        r.moved += f.moved;
        if (f.file_err != 0) {
          r.disk_error = os_error_message(f.file_err);
          return r;
        }
        if (f.unsupported) splice = false;
        if (f.moved > 0 || f.unsupported) continue;
        err = f.sock_err;
      } else {
        // One piece buffer per pool thread, kept: no allocation per upload.
        thread_local const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kPumpPiece);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPumpPiece, budget - r.moved));
        const ssize_t n = io::recv_nowait(sock, piece.get(), want);
        if (n > 0) {
          if (auto w = pwrite_all(fd, piece.get(), static_cast<std::size_t>(n), offset + r.moved); !w) {
            r.disk_error = std::move(w.error());
            return r;
          }
          r.moved += static_cast<std::uint64_t>(n);
          continue;
        }
        err = n == 0 ? kPeerClosed : errno;
      }
      if (err == EAGAIN) {
        // What the sender still owes of this body is all it will send before
        // our answer: the mark never asks for more than that.
        const int mark = static_cast<int>(std::min<std::uint64_t>(kLowWater, length - r.moved));
        if (mark != *low_water) {
          io::set_receive_low_water(sock, mark);
          *low_water = mark;
        }
        if (std::chrono::steady_clock::now() < hold_until && readable_within(sock, kPumpLingerMs)) continue;
      }
      r.sock_err = err;
      return r;
    }
    return r;
  }
};

// While a pool thread pumps the socket, it is out of its loop's poll set:
// edge-triggered epoll would otherwise wake the loop for every segment that
// arrives, for reads nobody there waits for. It is back before anyone on the
// loop waits on it again, and on every way out. (Windows completion ports
// report only the operations asked for: nothing to do there.)
class LoopDetach {
 public:
  explicit LoopDetach(tcp::socket& sock) : sock_(sock) {
#ifndef _WIN32
    boost::system::error_code ec;
    const tcp::endpoint local = sock_.local_endpoint(ec);
    if (!ec) protocol_ = local.protocol();
    usable_ = !ec;
#endif
  }
  ~LoopDetach() { attach(); }
  LoopDetach(const LoopDetach&) = delete;
  LoopDetach& operator=(const LoopDetach&) = delete;

  void detach() {
    if (!usable_ || fd_ != io::kNoSocket) return;
    boost::system::error_code ec;
    const auto fd = sock_.release(ec);
    if (!ec) fd_ = fd;
  }
  // False when the socket could not be taken back (it is closed then).
  bool attach() {
    if (fd_ == io::kNoSocket) return true;
    const io::socket_t fd = std::exchange(fd_, io::kNoSocket);
    boost::system::error_code ec;
    sock_.assign(protocol_, fd, ec);
    if (ec) {
      io::close_socket(fd);
      return false;
    }
    sock_.non_blocking(true, ec);
    return true;
  }

 private:
  tcp::socket& sock_;
  tcp protocol_ = tcp::v4();
  io::socket_t fd_ = io::kNoSocket;
  bool usable_ = false;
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

std::unexpected<BodyError> BodyReader::fail(BodyError e) {
  error_ = std::move(e);
  return std::unexpected(*error_);
}

awaitable<std::expected<std::size_t, BodyError>> BodyReader::read_some(std::span<char> out) {
  if (error_) co_return std::unexpected(*error_);
  if (done() || out.empty()) co_return std::size_t{0};
  if (expect_continue_) {
    const bool sent = co_await answer_continue();
    if (!sent) co_return std::unexpected(*error_);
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

awaitable<std::expected<std::uint64_t, BodyError>> BodyReader::copy_to_file(int fd, std::uint64_t offset,
                                                                          std::uint64_t length) {
  if (!direct_) co_return co_await BodyStream::copy_to_file(fd, offset, length);
  co_return co_await pump_to_file(fd, nullptr, 0, offset, length);
}

awaitable<std::expected<std::uint64_t, BodyError>> BodyReader::copy_into(const std::filesystem::path& path,
                                                                        int flags, std::uint64_t offset,
                                                                        std::uint64_t length) {
  // With an interim answer still to send, the open comes first on its own: a
  // file that cannot be opened is refused before the client sends its body.
  if (!direct_ || expect_continue_ || length == 0)
    co_return co_await BodyStream::copy_into(path, flags, offset, length);
  int fd = -1;
  auto copied = co_await pump_to_file(fd, &path, flags, offset, length);
  if (fd >= 0) io::close(fd);
  co_return copied;
}

awaitable<std::expected<std::uint64_t, BodyError>> BodyReader::pump_to_file(int& fd,
                                                                           const std::filesystem::path* open_path,
                                                                           int open_flags, std::uint64_t offset,
                                                                           std::uint64_t length) {
  if (error_) co_return std::unexpected(*error_);
  std::uint64_t room = std::min(length, remaining_);
  bool over = false;
  if (limit_ != std::numeric_limits<std::uint64_t>::max() && room > limit_ - consumed_) {
    room = limit_ - consumed_;
    over = true;
  }
  if (room > 0 && expect_continue_) {
    const bool sent = co_await answer_continue();
    if (!sent) co_return std::unexpected(*error_);
  }
  std::uint64_t done = 0;
  const auto limit = connection_limits().body_read;
  const io::socket_t sock = sock_.native_handle();
  // The next request's first bytes must wake the connection again.
  int low_water = 1;
  struct LowWaterReset {
    io::socket_t sock;
    int& mark;
    ~LowWaterReset() {
      if (mark != 1) io::set_receive_low_water(sock, 1);
    }
  } reset{sock, low_water};
  LoopDetach loop(sock_);
  while (done < room) {
    Pump pump{sock, &fd, open_path, open_flags, offset + done, room - done};
    pump.low_water = &low_water;
    if (done == 0) {
      pump.lead = static_cast<const char*>(buf_.data().data());
      pump.lead_len = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), room));
    }
    loop.detach();
    PumpResult r = co_await runtime::blocking(pump);
    if (r.open_err != 0) co_return std::unexpected(BodyError::cannot_open(os_error_message(r.open_err)));
    if (done == 0) buf_.consume(pump.lead_len);
    done += r.moved;
    consumed_ += r.moved;
    remaining_ -= r.moved;
    if (!r.disk_error.empty()) co_return std::unexpected(BodyError::broken(std::move(r.disk_error)));
    if (watch_.is_shut()) {
      // Shut while out of the loop's hands: the shutdown takes effect now.
      if (loop.attach()) watch_.shut();
      co_return fail(wait_failure(asio::error::shut_down));
    }
    if (r.sock_err == 0) continue;
    if (!loop.attach()) co_return fail("connection lost");
    if (r.sock_err == EAGAIN) {
      if (auto wec = co_await watch_.wait(tcp::socket::wait_read, limit)) co_return fail(wait_failure(wec));
      continue;
    }
    co_return fail(r.sock_err == kPeerClosed ? std::string(kClosedEarly) : os_error_message(r.sock_err));
  }
  if (over) co_return fail(BodyError::too_large());
  co_return done;
}

awaitable<std::expected<std::size_t, BodyError>> BodyReader::read_chunked(std::span<char> out) {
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
    if (consumed_ > limit_) co_return fail(BodyError::too_large());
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

awaitable<std::expected<std::size_t, BodyError>> BodyReader::read_direct(std::span<char> out) {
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
  if (consumed_ > limit_) co_return fail(BodyError::too_large());
  co_return got;
}

}  // namespace harbolite::http

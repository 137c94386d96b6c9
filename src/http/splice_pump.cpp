#include "http/splice_pump.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/file_io.hpp"

namespace harbolite::http {

using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kPumpPiece = 256 * 1024;
constexpr std::size_t kSplicePiece = 1024 * 1024;
constexpr std::uint64_t kPumpBudget = 4u << 20;
// The socket reports readable only once this much has arrived (or all the body
// still owes): a fast sender's bytes are taken in a few large pieces instead of
// a wake-up for every segment.
constexpr std::uint64_t kLowWater = 256 * 1024;
// When the socket runs dry, the pump waits this long for more before it hands
// the wait back to the coroutine: a sender on a fast link refills it within
// that, and each hand-back costs two thread wake-ups. It lingers only within
// kPumpHold of its start, so a sender that trickles cannot keep a pool thread.
constexpr int kPumpLingerMs = 2;
constexpr auto kPumpHold = std::chrono::milliseconds(10);

// Streams writing into one file take turns here rather than on the file's
// own lock, where the kernel lets waiters spin for the whole of a long write
// (a quarter of the CPU with four streams, for no more bytes per second). A
// waiter sleeps, and its socket keeps filling its pipe meanwhile. Files are
// spread over the stripes by identity; two uploads that share one only take
// turns.
std::mutex& write_turn(int fd) {
  static std::array<std::mutex, 64> stripes;
  const auto identity = io::file_identity(fd);
  if (!identity) return stripes[0];
  const std::uint64_t key = *identity * 0x9E3779B97F4A7C15ull;
  return stripes[key >> 58];
}

}  // namespace

PumpResult Pump::operator()() const {
  PumpResult r;
  if (*fd < 0 && open_path) {
    *fd = io::open(*open_path, open_for);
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
      if (std::chrono::steady_clock::now() < hold_until && io::readable_within(sock, kPumpLingerMs)) continue;
    }
    r.sock_err = err;
    return r;
  }
  return r;
}

LoopDetach::LoopDetach(tcp::socket& sock) : sock_(sock) {
  if (!io::loop_waits_on_readiness()) return;
  boost::system::error_code ec;
  const tcp::endpoint local = sock_.local_endpoint(ec);
  if (!ec) protocol_ = local.protocol();
  usable_ = !ec;
}

void LoopDetach::detach() {
  if (!usable_ || fd_ != io::kNoSocket) return;
  boost::system::error_code ec;
  const auto fd = sock_.release(ec);
  if (!ec) fd_ = fd;
}

bool LoopDetach::attach() {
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

}  // namespace harbolite::http

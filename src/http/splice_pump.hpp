#pragma once
// The socket-to-file pump of a body with a Content-Length, and the hand-over
// of its socket between the connection's loop and the pool thread that pumps.
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/file_io.hpp"
#include "platform/sockets.hpp"

namespace harbolite::http {

// The socket's errno in a PumpResult when the peer has closed its side.
inline constexpr int kPeerClosed = -1;

struct PumpResult {
  std::uint64_t moved = 0;
  int sock_err = 0;  // errno of the receive, EAGAIN when it would block, kPeerClosed at its end
  int open_err = 0;  // errno of the open, when the pump was to open the file
  std::string disk_error;
};

// Socket to file on a pool thread: each piece is received and written by the
// same thread, with no hop between the two, until the socket has nothing more
// (the coroutine then waits for it on its loop, under the body-read limit) or
// the budget is spent (so that one upload does not hold a pool thread for long).
// Where the system can, the bytes are spliced: from the socket's buffers into
// the page cache with one copy instead of two, and never through our memory.
struct Pump {
  io::socket_t sock;
  int* fd;  // opened here when it is -1 and `open_path` is given
  const std::filesystem::path* open_path;
  io::OpenFor open_for;
  std::uint64_t offset;
  std::uint64_t length;
  // What the header read already took off the socket, written first.
  const char* lead = nullptr;
  std::size_t lead_len = 0;
  // The socket's receive low-water mark as last set (1 is the system's).
  int* low_water = nullptr;

  PumpResult operator()() const;
};

// While a pool thread pumps the socket, it is out of its loop's poll set:
// edge-triggered epoll would otherwise wake the loop for every segment that
// arrives, for reads nobody there waits for. It is back before anyone on the
// loop waits on it again, and on every way out. (A loop on completions, not
// readiness, reports only the operations asked for: nothing to do there.)
class LoopDetach {
 public:
  explicit LoopDetach(boost::asio::ip::tcp::socket& sock);
  ~LoopDetach() { attach(); }
  LoopDetach(const LoopDetach&) = delete;
  LoopDetach& operator=(const LoopDetach&) = delete;

  void detach();
  // False when the socket could not be taken back (it is closed then).
  bool attach();

 private:
  boost::asio::ip::tcp::socket& sock_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  io::socket_t fd_ = io::kNoSocket;
  bool usable_ = false;
};

}  // namespace harbolite::http

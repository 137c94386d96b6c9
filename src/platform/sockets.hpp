#pragma once
// The socket calls the server makes beside Asio, one form for both systems:
// close-on-exec sockets, the keep-alive timing, corking and zero-copy sends
// where Linux has them. Errors are errno values.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace harbolite::io {

#ifdef _WIN32
using socket_t = std::uintptr_t;  // SOCKET
#else
using socket_t = int;
#endif
inline constexpr socket_t kNoSocket = static_cast<socket_t>(-1);

// A non-blocking stream socket that spawned programs do not inherit;
// kNoSocket and errno on failure.
socket_t open_stream_socket(int family);
void close_socket(socket_t s);
// Whether the event loop waits for sockets to become ready (epoll) rather
// than for operations to complete (Windows' completion ports). Only then can
// a listener be accepted from in runs, and a socket that a pool thread reads
// be taken out of the loop's poll set meanwhile.
bool loop_waits_on_readiness();
// The address of a connection's peer, as bytes in network order: 4 of them
// for IPv4, 16 for IPv6.
struct PeerAddress {
  bool v6 = false;
  unsigned char bytes[16] = {};
  std::uint32_t scope = 0;
};
// One pending connection of a listening socket, non-blocking and not
// inherited, and its peer; kNoSocket and errno (EAGAIN when none is pending,
// ENOSYS where the loop does not wait on readiness).
socket_t accept_connection(socket_t listener, PeerAddress& peer);
// Clears the handle's inherit flag of a connection that came from Asio's
// accept; nothing where accept_connection made it so already.
void keep_from_children(socket_t s);
// Whether the listener may take the port while old connections sit in
// TIME_WAIT (Linux: SO_REUSEADDR). Windows lets SO_REUSEADDR steal a port in
// use, so there the port is claimed exclusively instead. 0, or the system's
// error code.
int set_listener_reuse(socket_t listener);

// Probes after `idle_s` seconds of silence, every `interval_s`, `probes` of
// them (where the system lets the count be set), and at most `unacked_ms` for
// sent bytes to stay unacknowledged (where the system has that bound).
void set_keepalive_timing(socket_t s, int idle_s, int interval_s, int probes, unsigned unacked_ms);
// TCP_CORK; nothing where the system has no such option.
void set_cork(socket_t s, bool on);
// sendfile(2); -1 with ENOSYS where there is none (the caller then reads).
ssize_t send_file_piece(socket_t s, int fd, off_t* offset, std::size_t n);
// Whether the socket has something to read within `ms` milliseconds.
bool readable_within(socket_t s, int ms);
// A receive that never waits: the bytes there are, 0 when the peer has closed,
// -1 with EAGAIN when nothing is there yet (EINTR is retried).
ssize_t recv_nowait(socket_t s, void* buf, std::size_t n);
// SO_RCVLOWAT: readiness (and the wake-ups that come with it) only once `bytes`
// have arrived or the peer has closed; nothing where the system has no such option.
void set_receive_low_water(socket_t s, int bytes);
// What splice_to_file did.
struct FileSplice {
  std::size_t moved = 0;     // bytes now in the file
  int sock_err = 0;          // errno of the socket side (EAGAIN: nothing there yet), -1 at the peer's end
  int file_err = 0;          // errno of the file side; the bytes taken off the socket then are lost
  bool unsupported = false;  // the system or this file cannot: receive and write instead
};
// Socket to file without the bytes passing through user memory (Linux: splice
// through a pipe the calling thread keeps): at most `n` of the bytes the socket
// holds now go into the file at `offset`, and only those, so a request that
// follows on the connection stays on the socket.
FileSplice splice_to_file(socket_t s, int fd, std::uint64_t offset, std::size_t n, std::mutex* file_lock = nullptr);
// A read that never waits for the disk (preadv2 RWF_NOWAIT); -1 with EAGAIN
// when it would, or where the system cannot tell.
ssize_t pread_nowait(int fd, void* buf, std::size_t n, off_t offset);

// A sealed in-memory file holding `bytes`, for a body that is sent again and
// again: send_file_piece then hands its pages to the socket instead of
// copying them in for every answer. -1 where the system has no such file (or
// it cannot be made); the caller then sends the bytes from memory.
// With `can_empty` the file is left open to empty_memory_file.
int memory_file(std::string_view bytes, bool can_empty = false);
// Whether `fd` is such a file: its bytes are in memory and can no longer change.
bool is_memory_file(int fd);
// Gives the pages of a memory_file made with `can_empty` back at once, though
// descriptors of it stay open: a send from it then ends short (sendfile reads
// an end of file). False where it cannot be emptied.
bool empty_memory_file(int fd);

}  // namespace harbolite::io

// The socket calls beside Asio on Linux: accept4, the TCP options, sendfile,
// splice through a pipe, and sealed memory files.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/file_io.hpp"
#include "platform/sockets.hpp"

namespace harbolite::io {

bool loop_waits_on_readiness() { return true; }

// Sockets are non-blocking and close-on-exec from creation. On failure errno is left as socket set
// it.
socket_t open_stream_socket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd < 0 ? kNoSocket : fd;
}

// accept4 sets close-on-exec atomically; asio's accept cannot.
socket_t accept_connection(socket_t listener, PeerAddress& peer) {
  // sockaddr_storage holds either family, and len tells accept4 how much room there is.
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return kNoSocket;
  // The reset means a peer of any other family comes back zeroed, with v6 false.
  peer = PeerAddress{};
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    peer.v6 = true;
    std::memcpy(peer.bytes, &a.sin6_addr, 16);
    // The scope id is kept so a link-local peer stays distinguishable.
    peer.scope = a.sin6_scope_id;
  } else if (from.ss_family == AF_INET) {
    std::memcpy(peer.bytes, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
  }
  return fd;
}

// accept4 took care of it.
void keep_from_children(socket_t) {}

void close_socket(socket_t s) { ::close(s); }

int set_listener_reuse(socket_t listener) {
  int on = 1;
  // Returns 0 or the errno value, never -1.
  return ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

// idle and intvl are in seconds and cnt counts probes; TCP_USER_TIMEOUT takes milliseconds.
// Failures are ignored, so the kernel defaults stay in place.
void set_keepalive_timing(socket_t fd, int idle, int intvl, int cnt, unsigned unacked) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
}

// While corked the kernel holds back partial segments; clearing the option sends whatever is
// queued.
void set_cork(socket_t fd, bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// sendfile advances *offset by the bytes sent and leaves the descriptor's own file position alone.
ssize_t send_file_piece(socket_t s, int fd, off_t* offset, std::size_t n) { return ::sendfile(s, fd, offset, n); }

void set_receive_low_water(socket_t s, int bytes) { ::setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

// A negative ms waits without limit. After EINTR the full ms starts over. Any other error counts
// as not readable.
bool readable_within(socket_t sock, int ms) {
  pollfd p{sock, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

ssize_t recv_nowait(socket_t s, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(s, buf, n, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    // EWOULDBLOCK is folded into EAGAIN so callers test a single value.
    if (errno == EWOULDBLOCK) errno = EAGAIN;
    return -1;
  }
}

namespace {

// The pipe a thread moves socket bytes through on their way to a file: kept
// for the thread's life and empty between calls.
class SplicePipe {
 public:
  SplicePipe() { open(); }
  ~SplicePipe() { close(); }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  bool ok() const { return r_ >= 0; }
  int reader() const { return r_; }
  int writer() const { return w_; }
  std::size_t capacity() const { return capacity_; }
  // After a failed write left bytes in it.
  void renew() {
    close();
    open();
  }

 private:
  void open() {
    int p[2];
    // Non-blocking, so filling the pipe from the socket never stalls on a full pipe.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    r_ = p[0];
    w_ = p[1];
    // The default 64 KiB would take four splices per 256 KiB; 1 MiB is the
    // ceiling an unprivileged process may ask for by default.
    int size = ::fcntl(w_, F_SETPIPE_SZ, 1 << 20);
    if (size < 0) size = ::fcntl(w_, F_GETPIPE_SZ);
    // If both fcntl calls fail, the capacity falls back to 64 KiB.
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
  }
  void close() {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
    r_ = w_ = -1;
  }
  int r_ = -1;
  int w_ = -1;
  std::size_t capacity_ = 0;
};

// Empties the pipe into the file the ordinary way, for a file that refused splice.
int drain_by_copy(int pipe_r, int fd, std::uint64_t offset, std::size_t len) {
  // Returns 0 or an errno. EIO stands for a pipe that ran dry early or a write of zero bytes.
  char buf[16384];
  while (len > 0) {
    const ssize_t n = ::read(pipe_r, buf, std::min(len, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(fd, buf + done, static_cast<std::size_t>(n - done), static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
      offset += static_cast<std::uint64_t>(w);
    }
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

FileSplice splice_to_file(socket_t s, int fd, std::uint64_t offset, std::size_t n, std::mutex* file_lock) {
  // One pipe per thread. Every path below either empties it or renews it, so each call starts with
  // an empty pipe.
  thread_local SplicePipe pipe;
  FileSplice out;
  if (!pipe.ok()) {
    out.unsupported = true;
    return out;
  }
  ssize_t got;
  do {
    // At most the pipe's capacity is moved per call. For example, n = 4 MiB through a 1 MiB pipe
    // moves at most 1 MiB, and the caller calls again for the rest.
    got = ::splice(s, nullptr, pipe.writer(), nullptr, std::min(n, pipe.capacity()), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Here nothing has left the socket yet, so the caller can fall back to an ordinary read.
    if (errno == EINVAL || errno == ENOSYS) out.unsupported = true;
    else out.sock_err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return out;
  }
  if (got == 0) {
    // -1 marks the peer's orderly close, which is distinct from any errno.
    out.sock_err = -1;
    return out;
  }
  auto left = static_cast<std::size_t>(got);
  auto at = static_cast<loff_t>(offset);
  std::unique_lock<std::mutex> held;
  // The lock covers only the file half, so waiting on the socket never holds it.
  if (file_lock) held = std::unique_lock(*file_lock);
  while (left > 0) {
    const ssize_t w = ::splice(pipe.reader(), nullptr, fd, &at, left, SPLICE_F_MOVE);
    if (w > 0) {
      left -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    const int err = w < 0 ? errno : EIO;
    if (err == EINVAL || err == ENOSYS) {
      // This file takes no splice: what is in the pipe still goes in, by copy.
      out.unsupported = true;
      // at has already advanced past the bytes spliced in, so the copy continues where they ended.
      if (const int e = drain_by_copy(pipe.reader(), fd, static_cast<std::uint64_t>(at), left); e != 0) {
        out.file_err = e;
        // Renewing discards the bytes stranded in the pipe.
        pipe.renew();
        return out;
      }
      left = 0;
      break;
    }
    out.file_err = err;
    pipe.renew();
    // moved counts only bytes that reached the file: got 1000 with 400 left gives 600.
    out.moved = static_cast<std::size_t>(got) - left;
    return out;
  }
  out.moved = static_cast<std::size_t>(got);
  return out;
}

ssize_t pread_nowait(int fd, void* buf, std::size_t n, off_t offset) {
  iovec v{buf, n};
  // RWF_NOWAIT makes the call fail with EAGAIN rather than wait for the disk when the data is not
  // already cached.
  return ::preadv2(fd, &v, 1, offset, RWF_NOWAIT);
}

int memory_file(std::string_view bytes, bool can_empty) {
  // Seals can only be added to a memfd created with MFD_ALLOW_SEALING.
  const int fd = ::memfd_create("harbolite-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const bool written = pwrite_all(fd, bytes.data(), bytes.size(), 0).has_value();
  // Sealed, so that nothing can change a body that answers share.
  constexpr int kSeals = F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  // Without can_empty, F_SEAL_SHRINK is added as well, and empty_memory_file's truncate to zero
  // then fails.
  if (!written || ::fcntl(fd, F_ADD_SEALS, can_empty ? kSeals : kSeals | F_SEAL_SHRINK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_memory_file(int fd) {
  // F_GET_SEALS returns -1 on a descriptor that does not support seals, so such a descriptor
  // counts as not a memory file.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_WRITE) != 0;
}

bool empty_memory_file(int fd) {
  int rc;
  do rc = ::ftruncate(fd, 0);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace harbolite::io

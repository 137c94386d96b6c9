// The socket calls beside Asio on Windows: Winsock's own forms where there
// are any, and the callers' fallbacks where Windows has no such call.
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/sockets.hpp"

namespace harbolite::io {

bool loop_waits_on_readiness() { return false; }

namespace {

socket_t fail(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK: errno = EAGAIN; break;
    case WSAEINTR: errno = EINTR; break;
    case WSAEMFILE: errno = EMFILE; break;
    case WSAENOBUFS: errno = ENOBUFS; break;
    case WSAEAFNOSUPPORT: errno = EAFNOSUPPORT; break;
    default: errno = EIO; break;
  }
  return kNoSocket;
}

}  // namespace

socket_t open_stream_socket(int family) {
  SOCKET s =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(::WSAGetLastError());
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  return s;
}

void keep_from_children(socket_t s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

void close_socket(socket_t s) { ::closesocket(s); }

// IOCP has no readiness wait for a listener: connections come from Asio's accept.
socket_t accept_connection(socket_t, PeerAddress&) {
  errno = ENOSYS;
  return kNoSocket;
}

int set_listener_reuse(socket_t listener) {
  BOOL on = TRUE;
  if (::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return ::WSAGetLastError();
  return 0;
}

// One call sets idle time and interval; the probe count is the system's, and
// there is no bound on unacknowledged data.
void set_keepalive_timing(socket_t s, int idle, int intvl, int /*cnt*/, unsigned /*unacked*/) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(idle) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(intvl) * 1000;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

void set_cork(socket_t, bool) {}

// Windows refuses SO_RCVLOWAT.
void set_receive_low_water(socket_t, int) {}

ssize_t send_file_piece(socket_t, int, off_t*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

bool readable_within(socket_t sock, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(sock), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}

ssize_t recv_nowait(socket_t s, void* buf, std::size_t n) {
  // Asio keeps its Windows sockets blocking for overlapped I/O: ask first
  // whether a receive would return at once (data, or the peer's close).
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  const int ready = ::WSAPoll(&p, 1, 0);
  if (ready < 0) {
    fail(::WSAGetLastError());
    return -1;
  }
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  const int want = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  const int got = ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), want, 0);
  if (got == SOCKET_ERROR) {
    fail(::WSAGetLastError());
    return -1;
  }
  return got;
}

FileSplice splice_to_file(socket_t, int, std::uint64_t, std::size_t, std::mutex*) {
  FileSplice out;
  out.unsupported = true;
  return out;
}

ssize_t pread_nowait(int, void*, std::size_t, off_t) {
  errno = EAGAIN;
  return -1;
}

int memory_file(std::string_view, bool) { return -1; }

bool is_memory_file(int) { return false; }

bool empty_memory_file(int) { return false; }

}  // namespace harbolite::io

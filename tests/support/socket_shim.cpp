#include "support/socket_shim.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace harbolite::testing {

#ifdef _WIN32

void sockets_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}

socket_t tcp_socket() {
  sockets_ready();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

void close_socket(socket_t s) { ::closesocket(s); }
int last_socket_error() { return ::WSAGetLastError(); }

std::string socket_error_text(int err) {
  char buf[512];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) --n;
  return std::string(buf, n) + " (" + std::to_string(err) + ")";
}

bool try_again(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }
bool connect_in_progress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

long send_some(socket_t s, const char* data, std::size_t size) {
  return ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
}

long recv_some(socket_t s, char* data, std::size_t size) {
  return ::recv(s, data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
}

int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

void set_nonblocking(socket_t s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

void set_receive_buffer(socket_t s, int bytes) {
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void set_receive_timeout(socket_t s, std::chrono::milliseconds timeout) {
  DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void set_reset_on_close(socket_t s) {
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void shutdown_send(socket_t s) { ::shutdown(s, SD_SEND); }

#else

void sockets_ready() {}

socket_t tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void close_socket(socket_t s) { ::close(s); }
int last_socket_error() { return errno; }
std::string socket_error_text(int err) { return std::strerror(err); }
bool try_again(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
bool connect_in_progress(int err) { return err == EINPROGRESS; }

long send_some(socket_t s, const char* data, std::size_t size) { return ::send(s, data, size, MSG_NOSIGNAL); }
long recv_some(socket_t s, char* data, std::size_t size) { return ::recv(s, data, size, 0); }

int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

void set_nonblocking(socket_t s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }

void set_receive_buffer(socket_t s, int bytes) { ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void set_receive_timeout(socket_t s, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_reset_on_close(socket_t s) {
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void shutdown_send(socket_t s) { ::shutdown(s, SHUT_WR); }

#endif

sockaddr_in ipv4_address(std::string_view dotted, std::uint16_t port) {
  sockets_ready();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(dotted).c_str(), &addr.sin_addr);
  return addr;
}

}  // namespace harbolite::testing

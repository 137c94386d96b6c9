#pragma once
// The socket calls whose names and types differ between POSIX and Winsock,
// so that one test client serves both builds. Only what the tests use.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harbolite::testing {

#ifdef _WIN32
using socket_t = SOCKET;
inline constexpr socket_t kNoSocket = INVALID_SOCKET;
#else
using socket_t = int;
inline constexpr socket_t kNoSocket = -1;
#endif

// Winsock started once for the process; nothing to do elsewhere.
void sockets_ready();
// A plain TCP socket (not inherited by child processes); kNoSocket on failure.
socket_t tcp_socket();
void close_socket(socket_t s);
// The last socket error of this thread, and its text.
int last_socket_error();
std::string socket_error_text(int err);
// The error says "try again": the call would block or was interrupted.
bool try_again(int err);
// A non-blocking connect that is still under way.
bool connect_in_progress(int err);

// send and recv without SIGPIPE; the count, 0 at end of stream, < 0 on error.
long send_some(socket_t s, const char* data, std::size_t size);
long recv_some(socket_t s, char* data, std::size_t size);
// poll(2) or WSAPoll: the number of ready entries, 0 on timeout, < 0 on error.
int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms);

void set_nonblocking(socket_t s);
void set_receive_buffer(socket_t s, int bytes);
void set_receive_timeout(socket_t s, std::chrono::milliseconds timeout);
// Closing then sends a reset instead of a FIN.
void set_reset_on_close(socket_t s);
void shutdown_send(socket_t s);

// 127.0.0.1:port, or another address in dotted form.
sockaddr_in ipv4_address(std::string_view dotted, std::uint16_t port = 0);

}  // namespace harbolite::testing

#pragma once
// How long a connection may wait for its peer. Every wait of a connection goes
// through SocketWatch (socket_watch.hpp) with one of its listener's limits,
// by default these. The values
// are long enough for a phone that wakes up and short enough that a peer that
// vanished gives its descriptor back within a minute or two.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace harbolite::http {

using namespace std::chrono_literals;

// The whole request header, from the accept (first request) or from its first byte.
inline constexpr std::chrono::milliseconds kHeaderTimeout = 30s;
// A kept-alive connection that sends no next request.
inline constexpr std::chrono::milliseconds kIdleTimeout = 60s;
// No byte of a request body arrives.
inline constexpr std::chrono::milliseconds kBodyReadTimeout = 60s;
// The whole body: due this long after its reading began, plus the time its
// bytes take at the minimum rate. A phone on a poor link is far faster; a
// client that sends a byte now and then cannot keep its connection for ever.
inline constexpr std::chrono::milliseconds kBodyGrace = 30s;
inline constexpr std::uint64_t kBodyMinBytesPerSecond = 4096;
// The client takes no byte of an answer (a paused download).
inline constexpr std::chrono::milliseconds kWriteTimeout = 60s;
// A live-sync client takes no byte of a message: it is dropped, the others go on.
inline constexpr std::chrono::milliseconds kSyncWriteTimeout = 30s;
// At stop, open requests get this long to finish before their sockets close.
inline constexpr std::chrono::milliseconds kStopGrace = 5s;

// What a live-sync client may send (its messages are read and dropped): one
// whole message, and one frame of it.
inline constexpr std::uint64_t kWebSocketMessageMax = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kWebSocketFrameMax = 16ull * 1024 * 1024;

// The connections one peer address may hold at once. A browser opens a handful
// per host and one websocket per tab; a crowd from one address beyond this is
// refused at the accept, so the descriptors stay for everyone else. The host's
// own machine (loopback) is not counted against it.
inline constexpr std::size_t kConnectionsPerPeer = 128;

// Connections the system holds for the accept loop. A crowd of one address
// that comes straight back whenever it is refused waits in this queue with the
// host's own connections; a short queue would be full all the time, and a
// handshake that finds it full is retried only a second later. Linux caps it
// at net.core.somaxconn (4096 by default).
inline constexpr int kListenBacklog = 4096;

// TCP keep-alive on accepted sockets, and how long sent data may stay
// unacknowledged before the kernel gives the connection up (a peer gone
// without a word).
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::milliseconds kUnackedTimeout = 60s;

// One listener's limits: tests shorten them, the program keeps the defaults.
struct ConnectionLimits {
  std::chrono::milliseconds header = kHeaderTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
  std::chrono::milliseconds body_read = kBodyReadTimeout;
  std::chrono::milliseconds body_grace = kBodyGrace;
  std::uint64_t body_min_rate = kBodyMinBytesPerSecond;
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds sync_write = kSyncWriteTimeout;
  std::chrono::milliseconds stop_grace = kStopGrace;
  std::size_t per_peer = kConnectionsPerPeer;
};

}  // namespace harbolite::http

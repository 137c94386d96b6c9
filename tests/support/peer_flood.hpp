#pragma once
// A LAN peer of the test's own (a network namespace joined to this machine by
// a veth pair) and crowds of connections from it that hold a server's
// descriptors in the ways a hostile or broken client does, while the host's
// own machine probes it over loopback. Linux only, as root; the fault tests
// and bench/peer_flood share it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harbolite::testing {

class LanPeer {
 public:
  // The namespace, the veth pair, an address at this end and `addresses` at
  // the peer's (so many hosts of the LAN); the error says why there is none
  // (not root, no namespaces, no veth).
  static std::expected<std::unique_ptr<LanPeer>, std::string> create(std::size_t addresses = 1);
  ~LanPeer();
  LanPeer(const LanPeer&) = delete;
  LanPeer& operator=(const LanPeer&) = delete;

  // This machine's end of the pair: where the peer reaches a server that
  // listens on all addresses.
  const std::string& host_address() const { return host_ip_; }
  const std::vector<std::string>& peer_addresses() const { return peer_ips_; }
  // A non-blocking TCP socket of the peer's namespace; -1 on failure.
  int tcp_socket() const;
  // Moves the calling thread into the peer's namespace for good (a thread of
  // its own, that opens many sockets).
  bool enter() const;

 private:
  LanPeer() = default;
  std::string ns_, link_, host_ip_;
  std::vector<std::string> peer_ips_;
  int ns_fd_ = -1;
};

enum class CrowdKind {
  trickled_login,  // POST /api/login whose body comes a byte at a time
  idle_websocket,  // GET /api/sync upgraded, then silent
  half_header,     // half a request header, reopened whenever the server closes it
};
std::string_view crowd_name(CrowdKind k);

// `size` connections of one kind from the peer to host:port, spread over its
// addresses in turn, driven by a thread of their own until destroyed.
class Crowd {
 public:
  Crowd(const LanPeer& peer, std::uint16_t port, CrowdKind kind, std::size_t size);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Connections open now (connected and not closed by the server).
  std::size_t open() const { return open_.load(); }
  // Websockets answered 101 so far.
  std::size_t upgraded() const { return upgraded_.load(); }
  // Connections the server closed (and, for half headers, that were opened again).
  std::uint64_t closed_by_server() const { return closed_.load(); }

 private:
  void run();
  struct Conn;
  void start(Conn& c);
  void close(Conn& c);

  const LanPeer& peer_;
  std::uint16_t port_;
  CrowdKind kind_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> upgraded_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::thread thread_;
};

// Sequential pings over loopback, each on a fresh connection: how many were
// answered "pong" and how long each took.
struct PingFigures {
  std::size_t sent = 0;
  std::size_t answered = 0;
  std::vector<double> ms;  // of every ping, answered or not
  double percentile(double p) const;
  double max() const;
};
PingFigures ping_for(std::uint16_t port, std::chrono::milliseconds duration, std::chrono::milliseconds gap,
                     std::chrono::milliseconds timeout);

// Raises this process's descriptor limit to at least `need` (root may raise
// the hard one); false when it cannot.
bool raise_descriptor_limit(std::size_t need);

}  // namespace harbolite::testing

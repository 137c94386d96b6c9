#pragma once
// The machine's network adapters and their addresses.
#include <string>
#include <vector>

namespace harbolite::net {

struct NetworkInterface {
  std::string name;  // the adapter's name as the system reports it
  std::string ip;    // dotted IPv4, or compressed IPv6 without zone
  bool is_ipv6 = false;
  bool is_loopback = false;  // 127.x.x.x, or exactly ::1
};

// Every IPv4 and IPv6 address of every adapter, loopback and link-local
// included, adapter by adapter in the system's order. A failure is logged and
// gives an empty list.
std::vector<NetworkInterface> list_network_interfaces();

// Its JSON (commands/results.cpp): {"name","ip","isIpv6","isLoopback"}.
void write_json(std::string& out, const NetworkInterface& n);

}  // namespace harbolite::net

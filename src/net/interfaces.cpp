/*
 * Turns the platform adapter list into NetworkInterface records, moving each name and address
 * across; when listing fails it logs a warning under the net target and returns an empty vector.
 */
#include "net/interfaces.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/address_text.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace harbolite::net {

std::vector<NetworkInterface> list_network_interfaces() {
  std::vector<NetworkInterface> out;
  auto listed = platform::list_adapter_addresses();
  if (!listed) {
    log::warn(log::target::net, "failed to list network interfaces: {}", listed.error());
    return out;
  }
  for (auto& a : *listed) out.push_back({std::move(a.name), std::move(a.ip), a.is_ipv6, a.is_loopback});
  return out;
}

}  // namespace harbolite::net

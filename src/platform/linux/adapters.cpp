// Network adapters and their addresses through getifaddrs (adapter name =
// interface name).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/address_text.hpp"
#include "platform/platform.hpp"

namespace harbolite::platform {

namespace {

std::string ipv4_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses() {
  std::vector<AdapterAddress> out;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::unexpected("getifaddrs: " + os_error_text(errno));
  // getifaddrs lists the addresses family by family; the adapters come in the
  // order they first appear (their link entries lead, by index), and each
  // adapter's addresses keep the order the system gave them.
  std::vector<std::string_view> adapters;
  for (ifaddrs* p = head; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    std::string_view name(p->ifa_name);
    if (std::find(adapters.begin(), adapters.end(), name) == adapters.end()) adapters.push_back(name);
  }
  for (std::string_view adapter : adapters) {
    for (ifaddrs* p = head; p; p = p->ifa_next) {
      if (!p->ifa_name || !p->ifa_addr || adapter != p->ifa_name) continue;
      if (p->ifa_addr->sa_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
        auto first_octet = reinterpret_cast<const unsigned char*>(&a.s_addr)[0];
        out.push_back({std::string(adapter), ipv4_text(a), false, first_octet == 127});
      } else if (p->ifa_addr->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr;
        std::array<unsigned char, 16> bytes;
        std::memcpy(bytes.data(), a.s6_addr, 16);
        out.push_back({std::string(adapter), format_ipv6(bytes), true, IN6_IS_ADDR_LOOPBACK(&a)});
      }
    }
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace harbolite::platform

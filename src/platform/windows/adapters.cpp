// Network adapters and their unicast addresses through GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

namespace win {

namespace {

// Releases the adapter buffer with std::free, so whatever allocator list_adapter_addresses is
// given must hand out memory that std::free may release.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Fills both flags and returns the text form. It returns an empty string when inet_ntop fails,
// which the caller takes as "skip this address". Anything not AF_INET is read as IPv6, so only the
// two IP families may be passed in.
std::string address_text(const SOCKADDR* sa, bool& is_ipv6, bool& is_loopback) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    is_ipv6 = false;
    is_loopback = reinterpret_cast<const unsigned char*>(&in->sin_addr)[0] == 127;
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return {};
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    is_ipv6 = true;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    is_loopback = std::memcmp(&in6->sin6_addr, kLoopback, 16) == 0;
    // The address alone: the zone (scope id) is not part of sin6_addr.
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return {};
  }
  return text;
}

}  // namespace

std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses(std::uint32_t start_size,
                                                                               AdapterAlloc alloc) {
  ULONG size = start_size;
  std::unique_ptr<void, FreeDeleter> buf;
  ULONG rc = ERROR_SUCCESS;
  // Asks with the current size. On ERROR_BUFFER_OVERFLOW the call has raised size to what it
  // needs, and the loop tries again with a buffer that large, so a table that grows between two
  // calls is caught too.
  for (;;) {
    buf.reset();  // the old buffer goes before the new one is asked for
    buf.reset(alloc(size));
    if (!buf) {
      rc = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    rc = ::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;  // size now holds what the system needs
  }
  if (rc != ERROR_SUCCESS) return std::unexpected("GetAdaptersAddresses: " + system_message(rc));

  std::vector<AdapterAddress> out;
  for (auto* a = static_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    // Every address carries its adapter's name; an adapter without a friendly name gives an empty
    // one.
    std::string name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      AdapterAddress item;
      item.name = name;
      item.ip = address_text(sa, item.is_ipv6, item.is_loopback);
      if (item.ip.empty()) continue;
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace win

// The public form starts at win::kAdapterBufferStart and allocates with std::malloc, which matches
// FreeDeleter's std::free.
std::expected<std::vector<AdapterAddress>, std::string> list_adapter_addresses() {
  return win::list_adapter_addresses(win::kAdapterBufferStart, &std::malloc);
}

}  // namespace harbolite::platform

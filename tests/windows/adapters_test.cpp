/*
 * Checks list_adapter_addresses, which turns the system's adapter list into one entry per unicast
 * address, each with a name, the address as text, an IPv6 flag and a loopback flag. One test
 * checks each entry's form and its flags. One drives the win:: variant with a tiny starting buffer
 * and with a counting or a failing allocator, to reach its grow and out-of-memory paths. The last
 * recounts the addresses straight from GetAdaptersAddresses.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "support.hpp"

namespace win = harbolite::platform::win;

// Wine makes its adapter names up, so these tests look at addresses only.
TEST(Adapters, LoopbackIsListedAndEveryAddressIsWellFormed) {
  auto list = harbolite::platform::list_adapter_addresses();
  ASSERT_TRUE(list.has_value()) << list.error();
  bool v4_loopback = false, v6_loopback = false, any_v6 = false;
  for (const auto& a : *list) {
    EXPECT_FALSE(a.name.empty());
    unsigned char buf[16];
    // inet_pton returns 1 only for a well-formed address of the given family, so this also checks
    // is_ipv6 against the text. Sixteen bytes hold an IPv6 address.
    ASSERT_EQ(::inet_pton(a.is_ipv6 ? AF_INET6 : AF_INET, a.ip.c_str(), buf), 1) << a.ip;
    EXPECT_EQ(a.ip.find('%'), std::string::npos) << a.ip;  // no zone
    if (a.ip == "127.0.0.1") {
      v4_loopback = true;
      EXPECT_TRUE(a.is_loopback);
      EXPECT_FALSE(a.is_ipv6);
    }
    any_v6 = any_v6 || a.is_ipv6;
    if (a.ip == "::1") {
      v6_loopback = true;
      EXPECT_TRUE(a.is_loopback);
      EXPECT_TRUE(a.is_ipv6);
    }
    // Loopback depends on the address alone: any 127.x address for IPv4, and only "::1" for IPv6.
    EXPECT_EQ(a.is_loopback, a.is_ipv6 ? a.ip == "::1" : a.ip.starts_with("127.")) << a.ip;
  }
  EXPECT_TRUE(v4_loopback);
  EXPECT_TRUE(v6_loopback || !any_v6);  // a host with IPv6 has its loopback address
}

TEST(Adapters, GrowsTheBufferAndReportsAFailedAllocation) {
  static int calls = 0;
  // Reset at the start so the count covers only this test's calls.
  calls = 0;
  auto counting = [](std::size_t n) -> void* {
    ++calls;
    return std::malloc(n);
  };
  auto grown = win::list_adapter_addresses(16, counting);
  ASSERT_TRUE(grown.has_value()) << grown.error();
  EXPECT_GE(calls, 2);  // 16 bytes never hold an adapter: asked again with the size the system gave
  auto normal = harbolite::platform::list_adapter_addresses();
  ASSERT_TRUE(normal.has_value());
  // Growing the buffer must lose no entries compared with the normal call.
  EXPECT_EQ(grown->size(), normal->size());

  auto none = win::list_adapter_addresses(win::kAdapterBufferStart, [](std::size_t) -> void* { return nullptr; });
  ASSERT_FALSE(none.has_value());
  // The error text must contain the system's own message for ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_NE(none.error().find(win::system_message(ERROR_NOT_ENOUGH_MEMORY)), std::string::npos) << none.error();
}

TEST(Adapters, MatchesTheSystemsOwnCount) {
  // One entry per unicast IPv4/IPv6 address of every adapter, nothing filtered.
  ULONG size = 0;
  // With no buffer, the call reports the size it needs and ERROR_BUFFER_OVERFLOW.
  ASSERT_EQ(::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  // Slack beyond the reported size leaves room in case the list grows between the two calls.
  std::vector<unsigned char> buf(size + 4096);
  size = static_cast<ULONG>(buf.size());
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  ASSERT_EQ(::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, first, &size), static_cast<ULONG>(ERROR_SUCCESS));
  std::size_t expected = 0;
  for (auto* a = first; a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) ++expected;
  }
  auto list = harbolite::platform::list_adapter_addresses();
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(list->size(), expected);
}

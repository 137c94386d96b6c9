#include "core/address_text.hpp"

#include <string_view>

#include "core/hex.hpp"

namespace harbolite {

std::string format_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  // Longest run of two or more zero groups; the first one wins a tie.
  std::size_t best_at = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }

  // Written by hand: inet_ntop turns some addresses (::1:2, ::ffff:0:1) into a
  // dotted IPv4 tail, which is not the canonical text.
  constexpr std::string_view kHex = kHexLower;
  std::string out;
  out.reserve(39);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i != 0 && i != best_at + best_len) out += ':';
    unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

std::string client_ip(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_string();
  auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) {
    return "::ffff:" + boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  // to_bytes leaves the scope out.
  return format_ipv6(v6.to_bytes());
}

}  // namespace harbolite

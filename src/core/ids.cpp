#include "core/ids.hpp"
#include "core/hex.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto.hpp"

namespace harbolite {

char id_char(std::uint8_t byte) { return kIdAlphabet[byte & 0x3f]; }

std::string random_id(std::size_t len) {
  std::string out(len, '_');
  // A failure of the OS random source is not something to recover from.
  constexpr std::size_t kBatch = 64;
  std::array<std::uint8_t, kBatch> buf;
  for (std::size_t done = 0; done < len;) {
    std::size_t n = std::min(kBatch, len - done);
    if (!crypto::random_bytes(std::span(buf.data(), n))) {
      std::fputs("fatal: OS random source failed\n", stderr);
      std::abort();
    }
    for (std::size_t i = 0; i < n; ++i) out[done + i] = id_char(buf[i]);
    done += n;
  }
  return out;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  // duration_cast truncates towards zero, so anything under a second before
  // the epoch also lands on 0.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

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

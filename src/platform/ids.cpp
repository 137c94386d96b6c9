#include "platform/ids.hpp"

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

}  // namespace harbolite

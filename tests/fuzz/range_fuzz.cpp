// Range headers from untrusted bytes: never crash, and any range given must
// lie inside the file (begin <= end < len). The first eight bytes pick the
// file length, so the edges near 0 and near 2^64 get explored too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/content_disposition.hpp"
#include "http/range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t len = 0;
  if (size >= sizeof len) {
    std::memcpy(&len, data, sizeof len);
    data += sizeof len;
    size -= sizeof len;
  }
  std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::uint64_t lens[] = {len, len % 2048, 0, 1, 1000, UINT64_MAX};
  for (std::uint64_t n : lens) {
    auto r = harbolite::http::parse_range(value, n);
    if (r && !(r->first <= r->second && r->second < n)) std::abort();
  }
  // The disposition of any name can be sent, and its extended parameter is plain ASCII.
  auto cd = harbolite::http::content_disposition(value);
  if (!harbolite::http::is_valid_header_value(cd)) std::abort();
  auto star = cd.rfind("filename*=UTF-8''");
  if (star == std::string::npos) std::abort();
  for (unsigned char c : std::string_view(cd).substr(star))
    if (c < 0x21 || c > 0x7e) std::abort();
  return 0;
}

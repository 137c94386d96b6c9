// Request tokens and signed tokens from untrusted bytes must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The text before the first newline is the header and the text after it is the target; with no
  // newline, all of it is the header and the target is empty.
  auto split = in.find('\n');
  std::string_view header = in.substr(0, split);
  std::string_view target = split == std::string_view::npos ? std::string_view{} : in.substr(split + 1);
  // The token built from fuzz input is verified along with the raw input itself.
  auto token = harbolite::request_token(header, target);
  (void)harbolite::check_host_token(header, "0123456789abcdefghijklmnopqrstuv");
  (void)harbolite::verify_token("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", token, 1700000000);
  (void)harbolite::verify_token("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", in, 1700000000);
  return 0;
}

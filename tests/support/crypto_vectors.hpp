#pragma once
// Known answers for SHA-256 and HMAC-SHA256 (the published NIST and RFC 4231
// examples), shared by the Linux and the Windows tests of platform/crypto.hpp.
// Header-only and free of the test framework, so both builds take it as is.
#include <cstddef>
#include <string>
#include <string_view>

namespace harbolite::test_vectors {

struct Sha256Case {
  const char* label;
  std::string message;
  std::string_view digest_hex;
};

struct HmacCase {
  const char* label;
  std::string key;
  std::string message;
  std::string_view mac_hex;
};

struct CompareCase {
  std::string_view a, b;
  bool equal;
};

inline const Sha256Case kSha256Cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

inline const HmacCase kHmacCases[] = {
    {"rfc4231 1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"rfc4231 2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"rfc4231 6 (key longer than a block)", std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"rfc4231 7 (key and data longer than a block)", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
     "hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

using namespace std::string_view_literals;
inline const CompareCase kCompareCases[] = {
    {"", "", true},
    {"a", "a", true},
    {"secret-token", "secret-token", true},
    {"abc", "abd", false},  // last byte
    {"xbc", "abc", false},  // first byte
    {"abc", "ab", false},   // prefix, longer first
    {"ab", "abc", false},   // prefix, shorter first
    {"", "a", false},
    {"a", "", false},
    {"ab\0c"sv, "ab\0d"sv, false},  // past an embedded NUL
    {"ab\0c"sv, "ab\0c"sv, true},
};

// Lower-case hex of a byte range.
template <class Range>
std::string to_hex(const Range& bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    auto v = static_cast<unsigned char>(b);
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

}  // namespace harbolite::test_vectors

#pragma once
// The few cryptographic primitives the program uses: SHA-256, HMAC-SHA256, the
// OS random source and a constant-time compare. Each platform implements them
// on its own library (linux/crypto.cpp, windows/crypto.cpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace harbolite::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Digest = std::array<std::uint8_t, kSha256Size>;

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// A text's bytes, as the functions below take them.
inline Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline MutableBytes writable_bytes(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The error is the failing step's description.
std::expected<Digest, std::string> sha256(Bytes data);
std::expected<Digest, std::string> hmac_sha256(Bytes key, Bytes data);
inline std::expected<Digest, std::string> sha256(std::string_view data) { return sha256(bytes_of(data)); }
inline std::expected<Digest, std::string> hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(bytes_of(key), bytes_of(data));
}

// Fills `out` from the OS's cryptographic random source.
std::expected<void, std::string> random_bytes(MutableBytes out);

// True when both ranges hold the same bytes. Differing lengths give false at
// once; equal lengths take the same time whatever the content.
bool equal_constant_time(Bytes a, Bytes b);
inline bool equal_constant_time(std::string_view a, std::string_view b) {
  return equal_constant_time(bytes_of(a), bytes_of(b));
}

// Overwrites a secret in a way the compiler may not drop as a dead store.
void wipe(MutableBytes secret);
inline void wipe(std::string& secret) { wipe(writable_bytes(secret)); }

}  // namespace harbolite::crypto

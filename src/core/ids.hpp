#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace harbolite {

// URL- and file-name-safe alphabet; a byte's low six bits pick the character.
inline constexpr std::string_view kIdAlphabet =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A fresh identifier of `len` characters drawn from the OS random source.
std::string random_id(std::size_t len);
// The character a random byte maps to (exposed for tests).
char id_char(std::uint8_t byte);

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t unix_now();
// The same conversion for a given reading of the clock (exposed for tests).
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// Text form of the directly connected peer: dotted IPv4, RFC 5952 IPv6,
// "::ffff:a.b.c.d" for IPv4-mapped peers. Port, flow info and scope are dropped.
std::string client_ip(const boost::asio::ip::address& peer);
// RFC 5952 text of sixteen address bytes (lower-case hex, longest zero run as "::").
std::string format_ipv6(const std::array<unsigned char, 16>& bytes);

}  // namespace harbolite

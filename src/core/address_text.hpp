#pragma once
// The text of peer addresses, as the access log and the upload records show them.
#include <array>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace harbolite {

// Text form of the directly connected peer: dotted IPv4, RFC 5952 IPv6,
// "::ffff:a.b.c.d" for IPv4-mapped peers. Port, flow info and scope are dropped.
std::string client_ip(const boost::asio::ip::address& peer);
// RFC 5952 text of sixteen address bytes (lower-case hex, longest zero run as "::").
std::string format_ipv6(const std::array<unsigned char, 16>& bytes);

}  // namespace harbolite

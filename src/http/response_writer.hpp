#pragma once
// Writes one answer on the connection: the header as Beast formats it, then a
// string, embedded or shared body, or a file sent from the page cache.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/socket_watch.hpp"
#include "http/types.hpp"

namespace harbolite::http {

// `version` is the request's (10 or 11): an HTTP/1.0 client that asked to be
// kept alive is told so. Every wait for room to send is bounded by
// `write_limit`. False when the connection cannot be used any more.
boost::asio::awaitable<bool> write_response(SocketWatch& watch, boost::asio::ip::tcp::socket& sock, const Request& req,
                                            Response& res, bool keep_alive, unsigned version,
                                            std::chrono::steady_clock::duration write_limit);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date_now();

}  // namespace harbolite::http

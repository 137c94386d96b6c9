#pragma once
// A small blocking client for over-the-socket tests: HTTP/1.1 requests, raw
// bytes for malformed input, and a websocket client.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/socket_shim.hpp"

namespace harbolite::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // the first, any case
  std::vector<std::string> header_all(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A TCP socket connected to 127.0.0.1:port (a non-blocking one may still be
// connecting). Throws.
socket_t connect_loopback(std::uint16_t port, bool nonblocking = false);

// One request on a fresh connection.
HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers = {}, std::string_view body = {});

// A kept-alive connection for several requests, or raw bytes.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                       std::string_view body = {});
  // Writes bytes as they are.
  void send_raw(std::string_view bytes);
  // Reads one response (status line, headers, body by content-length or until close).
  std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the peer closes (or the timeout); gives what arrived.
  std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A small, fixed receive buffer: a client that stops reading stalls the
  // server's sends after a few KiB instead of tens of MiB.
  void limit_receive_buffer(int bytes = 4096);
  // The next close() sends a reset instead of a FIN (a client killed mid-transfer).
  void reset_on_close();
  // Ends the sending side (a FIN) and keeps reading.
  void end_sending();
  // Waits until the server has sent something (kept for the next reads).
  bool wait_data(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection (within the timeout).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WsClient {
 public:
  // Connects and performs the handshake; throws on failure.
  WsClient(std::uint16_t port, std::string_view target);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  struct Message {
    enum Kind { text, binary, ping, close, timeout, error } kind = error;
    std::string data;
  };
  // The next message; pings are reported (the client answers them itself).
  Message read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text message, skipping pings.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  // One binary message split into frames of the given sizes.
  void send_fragmented(std::string_view bytes, std::size_t frame_size);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace harbolite::testing

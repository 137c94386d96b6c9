/*
 * Test HTTP and WebSocket clients over loopback TCP, built on the socket helpers from the header.
 * Each socket is made non-blocking once connected, and all reads go through Reader, which buffers
 * bytes and waits with poll against a deadline, so every wait has a bound. HttpConnection keeps
 * one Reader across keep-alive requests, while http_request opens a fresh socket per request with
 * Connection: close. WsClient performs an upgrade handshake and then sends masked frames. Bytes
 * read past one answer stay in the Reader's buffer for the next read.
 */
#include "support/http_client.hpp"

#include <cctype>
#include <cstring>
#include <random>
#include <stdexcept>

namespace harbolite::testing {
namespace {

// Compares ASCII letters without regard to case. The unsigned char cast keeps tolower defined for
// bytes above 127.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// How long a send may make no progress: a peer that stops reading fails the
// write instead of hanging the test.
constexpr std::chrono::seconds kSendStall{30};

// The client's sockets are non-blocking, so every wait here has a bound.
void write_all(socket_t fd, std::string_view bytes) {
  // The stall deadline restarts after every partial send, so a slow but steady peer never fails;
  // only 30 s without progress does.
  auto deadline = std::chrono::steady_clock::now() + kSendStall;
  while (!bytes.empty()) {
    long n = send_some(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      deadline = std::chrono::steady_clock::now() + kSendStall;
      continue;
    }
    int err = last_socket_error();
    // A send that returns 0, or an error other than would-block, ends the write with an exception.
    if (n == 0 || !try_again(err)) throw std::runtime_error("send failed: " + socket_error_text(err));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("send stalled: the peer reads nothing");
    pollfd p{fd, POLLOUT, 0};
    // The wait is capped at 1 s and its result ignored; the loop retries the send and checks the
    // deadline itself.
    poll_sockets(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

// How long a request waits for its whole answer. Logins hash on low-priority
// threads: on a machine with every core busy (parallel tests, other builds) a
// burst of them takes a while. Still well inside a test's own time limit.
constexpr std::chrono::seconds kAnswerWait{120};

// Buffered reader over a socket with a deadline.
struct Reader {
  socket_t fd;
  // Bytes received but not yet consumed by line, exact or a caller.
  std::string buf;
  // Set once recv has returned 0 or a hard error; from then on fill returns false without polling.
  bool eof = false;

  // Reads more bytes; false on timeout or end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll_sockets(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[65536];
    long n = recv_some(fd, tmp, sizeof tmp);
    // Readiness with no data returns true, so callers loop and fill checks the deadline again.
    if (n < 0 && try_again(last_socket_error())) return true;  // woken for nothing
    if (n <= 0) {
      eof = true;
      return false;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Returns the text before the next CRLF and drops the CRLF. A line not finished by the deadline
  // or the end of the stream gives nullopt and stays in buf.
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto pos = buf.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        return l;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // Waits until n bytes are buffered and takes exactly those; on failure the partial bytes stay in
  // buf.
  std::optional<std::string> exact(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (buf.size() < n)
      if (!fill(deadline)) return std::nullopt;
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
};

std::optional<HttpResponse> read_http(Reader& rd, std::chrono::milliseconds timeout, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpResponse res;
  for (;;) {
    auto status = rd.line(deadline);
    if (!status) return std::nullopt;
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, so a line shorter than 12 characters
    // holds none.
    if (status->size() < 12) return std::nullopt;
    res.status = std::stoi(status->substr(9, 3));
    res.headers.clear();
    for (;;) {
      auto l = rd.line(deadline);
      if (!l) return std::nullopt;
      if (l->empty()) break;
      auto colon = l->find(':');
      std::string name = l->substr(0, colon);
      std::string value = colon == std::string::npos ? "" : l->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers.emplace_back(name, value);
    }
    // Interim 100 answers are read and dropped, and their headers cleared, before the real status
    // line.
    if (res.status != 100) break;  // skip interim answers
  }
  // No body is read for HEAD, 204, 304 or other 1xx codes, even when a Content-Length is present.
  if (head_request || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200)) return res;
  if (auto cl = res.header("content-length")) {
    auto body = rd.exact(std::stoull(*cl), deadline);
    if (!body) return std::nullopt;
    res.body = std::move(*body);
  } else if (auto te = res.header("transfer-encoding"); te && iequal(*te, "chunked")) {
    for (;;) {
      auto size_line = rd.line(deadline);
      if (!size_line) return std::nullopt;
      // The size line is hex, so "1a" means 26 bytes. stoul stops at the first non-hex character,
      // such as a ';'.
      std::size_t n = std::stoul(*size_line, nullptr, 16);
      if (n == 0) {
        // Only the single line after the zero-size chunk is consumed as the end of the body.
        rd.line(deadline);
        break;
      }
      // Each chunk's data is followed by CRLF, which is read along with it and then cut off.
      auto chunk = rd.exact(n + 2, deadline);
      if (!chunk) return std::nullopt;
      res.body += chunk->substr(0, n);
    }
  } else {
    // With neither header, the body runs to the end of the stream. If the deadline passes first,
    // whatever arrived is still returned.
    while (rd.fill(deadline)) {
    }
    res.body = std::move(rd.buf);
    rd.buf.clear();
  }
  return res;
}

std::string build_request(std::string_view method, std::string_view target, const HeaderList& headers,
                          std::string_view body, bool keep_alive) {
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    if (iequal(k, "content-length") || iequal(k, "transfer-encoding")) has_length = true;
    req += k + ": " + v + "\r\n";
  }
  // Unless the caller gave a length or a transfer encoding, a non-empty body or any POST or PUT
  // gets a length, so an empty POST sends Content-Length: 0.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) req += "Connection: close\r\n";
  req += "\r\n";
  req += body;
  return req;
}

}  // namespace

socket_t connect_loopback(std::uint16_t port, bool nonblocking) {
  socket_t fd = tcp_socket();
  if (fd == kNoSocket) throw std::runtime_error("socket failed: " + socket_error_text(last_socket_error()));
  if (nonblocking) set_nonblocking(fd);
  sockaddr_in addr = ipv4_address("127.0.0.1", port);
  // A non-blocking connect may report that it is still in progress; that is accepted here, and the
  // connection completes later.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = last_socket_error();
    if (!nonblocking || !connect_in_progress(err)) {
      close_socket(fd);
      throw std::runtime_error("connect failed: " + socket_error_text(err));
    }
  }
  // The socket ends up non-blocking even after a blocking connect, so every later send and read
  // goes through the bounded waits. TCP_NODELAY sends small requests without delay.
  set_nonblocking(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return fd;
}

// The first header with a matching name, compared without regard to case.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

// Every value of a repeated header, such as Set-Cookie, in the order received.
std::vector<std::string> HttpResponse::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) out.push_back(v);
  return out;
}

struct HttpConnection::Impl {
  Reader rd;
};

HttpConnection::HttpConnection(std::uint16_t port) : impl_(new Impl{Reader{connect_loopback(port), {}, false}}) {}
HttpConnection::~HttpConnection() { close(); }

// Marking the fd as kNoSocket lets the destructor's close do nothing after an explicit close.
void HttpConnection::close() {
  if (impl_ && impl_->rd.fd != kNoSocket) {
    close_socket(impl_->rd.fd);
    impl_->rd.fd = kNoSocket;
  }
}

HttpResponse HttpConnection::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                     std::string_view body) {
  write_all(impl_->rd.fd, build_request(method, target, headers, body, true));
  // The connection stays open afterwards, and any bytes read past this answer remain for the next
  // request.
  auto res = read_http(impl_->rd, kAnswerWait, method == "HEAD");
  if (!res) throw std::runtime_error("no response for " + std::string(method) + " " + std::string(target));
  return *res;
}

void HttpConnection::send_raw(std::string_view bytes) { write_all(impl_->rd.fd, bytes); }

// Reads one answer from bytes already buffered or still arriving, such as the reply to send_raw.
std::optional<HttpResponse> HttpConnection::read_response(std::chrono::milliseconds timeout) {
  return read_http(impl_->rd, timeout, false);
}

// Returns every buffered byte, including leftovers from earlier answers.
std::string HttpConnection::read_until_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->rd.fill(deadline)) {
  }
  std::string out = std::move(impl_->rd.buf);
  impl_->rd.buf.clear();
  return out;
}

void HttpConnection::limit_receive_buffer(int bytes) { set_receive_buffer(impl_->rd.fd, bytes); }

void HttpConnection::reset_on_close() { set_reset_on_close(impl_->rd.fd); }

void HttpConnection::end_sending() { shutdown_send(impl_->rd.fd); }

// Buffered bytes count as data without any read.
bool HttpConnection::wait_data(std::chrono::milliseconds timeout) {
  return !impl_->rd.buf.empty() || impl_->rd.fill(std::chrono::steady_clock::now() + timeout);
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->rd.fill(deadline)) {
  }
  // A hard receive error also sets eof. If time runs out with the stream still open, this is
  // false; bytes read meanwhile stay in buf.
  return impl_->rd.eof;
}

HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers, std::string_view body) {
  Reader rd{connect_loopback(port), {}, false};
  struct Closer {
    socket_t fd;
    ~Closer() { close_socket(fd); }
  } closer{rd.fd};
  write_all(rd.fd, build_request(method, target, headers, body, false));
  auto res = read_http(rd, kAnswerWait, method == "HEAD");
  if (!res) throw std::runtime_error("no response for " + std::string(method) + " " + std::string(target));
  return *res;
}

// ---- websocket ----

struct WsClient::Impl {
  Reader rd;
  // Each client seeds its own generator for the frame masks.
  std::mt19937 rng{std::random_device{}()};

  void send_frame(unsigned opcode, std::string_view payload, bool fin = true) {
    std::string f;
    // The first byte is the FIN bit 0x80 plus the opcode; every fragment except the last passes
    // fin false.
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    std::size_t n = payload.size();
    // A length under 126 fits in the second byte. Up to 65535, the byte holds 126 followed by two
    // big-endian bytes, so 300 becomes 0x7E 0x01 0x2C. Longer payloads use 127 and eight bytes.
    // The 0x80 bit marks the frame as masked.
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    unsigned char mask[4];
    for (auto& m : mask) m = static_cast<unsigned char>(rng());
    f.append(reinterpret_cast<char*>(mask), 4);
    std::size_t start = f.size();
    f.append(payload);
    // Byte i of the payload is XORed with mask[i % 4].
    for (std::size_t i = 0; i < n; ++i) f[start + i] = static_cast<char>(f[start + i] ^ mask[i % 4]);
    write_all(rd.fd, f);
  }
};

WsClient::WsClient(std::uint16_t port, std::string_view target)
    : impl_(new Impl{Reader{connect_loopback(port), {}, false}}) {
  // The key is fixed; the reply's headers are read up to the blank line and not checked.
  std::string req = "GET " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  write_all(impl_->rd.fd, req);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto status = impl_->rd.line(deadline);
  // Anything but a 101 status line closes the socket before the throw.
  if (!status || status->find(" 101 ") == std::string::npos) {
    close_socket(impl_->rd.fd);
    throw std::runtime_error("websocket handshake refused: " + status.value_or("no answer"));
  }
  for (;;) {
    auto l = impl_->rd.line(deadline);
    if (!l) throw std::runtime_error("websocket handshake cut off");
    if (l->empty()) break;
  }
}

// No close frame is sent; the socket is only closed.
WsClient::~WsClient() {
  if (impl_->rd.fd != kNoSocket) close_socket(impl_->rd.fd);
}

WsClient::Message WsClient::read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Message msg;
  std::string data;
  for (;;) {
    auto head = impl_->rd.exact(2, deadline);
    if (!head) {
      // At a frame boundary, end of stream reads as error and anything else as timeout; a frame
      // cut off partway is always error.
      msg.kind = impl_->rd.eof ? Message::error : Message::timeout;
      return msg;
    }
    unsigned char b0 = (*head)[0], b1 = (*head)[1];
    bool fin = b0 & 0x80;
    unsigned opcode = b0 & 0x0f;
    // The low 7 bits hold the length, or 126 or 127 to say a 2- or 8-byte big-endian length
    // follows.
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) {
      auto ext = impl_->rd.exact(2, deadline);
      if (!ext) return {Message::error, {}};
      len = (static_cast<unsigned char>((*ext)[0]) << 8) | static_cast<unsigned char>((*ext)[1]);
    } else if (len == 127) {
      auto ext = impl_->rd.exact(8, deadline);
      if (!ext) return {Message::error, {}};
      len = 0;
      for (unsigned char c : *ext) len = (len << 8) | c;
    }
    auto payload = impl_->rd.exact(static_cast<std::size_t>(len), deadline);
    if (!payload) return {Message::error, {}};
    // A ping is answered with a pong carrying the same payload and then returned, which ends this
    // read. Pongs are skipped.
    if (opcode == 0x9) {
      impl_->send_frame(0xA, *payload);
      return {Message::ping, *payload};
    }
    if (opcode == 0xA) continue;
    if (opcode == 0x8) return {Message::close, *payload};
    // Continuation frames (opcode 0) keep the kind set by the message's first frame; the message
    // is returned at the frame that carries FIN.
    data += *payload;
    if (opcode == 0x1) msg.kind = Message::text;
    if (opcode == 0x2) msg.kind = Message::binary;
    if (fin) {
      msg.data = std::move(data);
      return msg;
    }
  }
}

// Skips pings, recomputing the time left on each round; any other kind of message ends the call
// with nullopt.
std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = read(left);
    if (m.kind == Message::ping) continue;
    if (m.kind == Message::text) return m.data;
    return std::nullopt;
  }
}

void WsClient::send_text(std::string_view text) { impl_->send_frame(0x1, text); }
void WsClient::send_binary(std::string_view bytes) { impl_->send_frame(0x2, bytes); }
// Sends a close frame with no payload; it neither waits for the answer nor closes the socket.
void WsClient::close() { impl_->send_frame(0x8, {}); }

// The first frame is binary and later ones are continuations, with FIN on the last. Ten bytes in
// 4-byte frames go out as 4, 4 and 2, with FIN on the 2; empty input still sends one empty binary
// frame with FIN.
void WsClient::send_fragmented(std::string_view bytes, std::size_t frame_size) {
  bool first = true;
  while (!bytes.empty() || first) {
    std::size_t n = std::min(frame_size, bytes.size());
    bool fin = n == bytes.size();
    impl_->send_frame(first ? 0x2 : 0x0, bytes.substr(0, n), fin);
    bytes.remove_prefix(n);
    first = false;
    if (fin) break;
  }
}

}  // namespace harbolite::testing

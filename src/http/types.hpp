#pragma once
// The HTTP layer's own small types. Handlers include only this header (and
// never Beast): requests with a streamed body, responses with string,
// embedded, or file bodies, and the websocket a handler gets after an upgrade.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/text.hpp"
#include "http/body_error.hpp"
#include "http/refusal.hpp"
#include "platform/file_io.hpp"

namespace harbolite::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

enum class Method { get, head, post, put, delete_, options, patch, other };

// Header list in insertion order; lookups ignore ASCII case.
class Headers {
 public:
  void add(std::string_view name, std::string_view value);
  // Replaces every header of that name with one value (appended when new).
  void set(std::string_view name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;  // the first one
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

using text::iequals;

// The request body as a byte stream, implemented by the server.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to out.size() bytes; 0 at the end of the body. Fails on a broken
  // connection, a malformed body or a body over the route's limit.
  virtual awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) = 0;
  virtual bool done() const = 0;
  // Writes the next `length` bytes of the body into `fd` at `offset` (fewer
  // only when the body ends first) and says how many. A read error and a disk
  // error alike break the copy. The disk work runs off the I/O threads.
  virtual awaitable<std::expected<std::uint64_t, BodyError>> copy_to_file(int fd, std::uint64_t offset,
                                                                          std::uint64_t length);
  // The same into the file at `path`, opened as `how` (never created) on
  // the thread that then writes it: the open costs no trip of its own.
  virtual awaitable<std::expected<std::uint64_t, BodyError>> copy_into(const std::filesystem::path& path,
                                                                       io::OpenFor how, std::uint64_t offset,
                                                                       std::uint64_t length);
  // The route's limit; reading past it fails as too large.
  virtual void set_limit(std::uint64_t limit) = 0;
};

// What a route takes when it names no limit of its own.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct Request {
  Method method = Method::get;
  std::string method_name;
  std::string target;  // raw request-target, query included
  Headers headers;
  boost::asio::ip::address peer;
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, percent-decoded
  std::optional<std::uint64_t> content_length;              // when the header is a plain decimal
  std::size_t body_limit = kDefaultBodyLimit;
  BodyStream* body = nullptr;

  std::string_view path() const;
  // The text after the first '?', or none.
  std::optional<std::string_view> query() const;
  std::string_view param(std::string_view name) const;

  // The whole body within body_limit.
  awaitable<std::expected<std::string, BodyError>> read_all();
};

// A file sent with the kernel's zero-copy path where possible.
struct FileBody {
  SharedFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  static FileBody own(int fd, std::uint64_t offset, std::uint64_t length);
};

class WebSocket;
using UpgradeHandler = std::function<awaitable<void>(std::shared_ptr<WebSocket>)>;

// A body shared between answers (a cached listing): sent without a copy.
using SharedBody = std::shared_ptr<const std::string>;

struct Response {
  using Body = std::variant<std::monostate, std::string, std::span<const std::uint8_t>, FileBody, SharedBody>;

  unsigned status = 200;
  Headers headers;
  Body body;
  // Set by a handler that accepted a websocket handshake: the server answers 101 and runs it.
  UpgradeHandler upgrade;
  // Close the connection after this answer (e.g. the handler left body bytes unread).
  bool close = false;

  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(unsigned status, std::string body);  // application/json
  static Response json(unsigned status, SharedBody body);
  static Response empty(unsigned status);
  static Response refused(const Refusal& r);  // text/plain with the refusal's status

 private:
  static Response typed(unsigned status, std::string_view content_type, Body body);
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

inline Response Response::json(unsigned status, SharedBody body) { return typed(status, kJson, std::move(body)); }

// The server side of an accepted websocket. One reader and one writer may run
// at once (from two coroutines on the connection's executor).
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  enum class ReadResult { message, closed, error };
  // Writes one text frame and flushes. False on failure.
  virtual awaitable<bool> send_text(std::string text) = 0;
  virtual awaitable<bool> send_ping() = 0;
  // Sends a Close frame with no status code and no reason.
  virtual awaitable<bool> close() = 0;
  // Reads and drops the next client message.
  virtual awaitable<ReadResult> read_and_drop() = 0;
  // A client message over `message_max` bytes, or a frame over `frame_max`,
  // ends the reading side with an error.
  virtual void set_read_limits(std::uint64_t message_max, std::uint64_t frame_max) = 0;
};

}  // namespace harbolite::http

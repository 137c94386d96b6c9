#pragma once
// The request body as the handlers read it, straight off the connection's socket.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/limits.hpp"
#include "http/socket_watch.hpp"
#include "http/types.hpp"

namespace harbolite::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A body with a Content-Length (every upload) is read straight from the socket
// into the caller's buffer, filling it before it returns: no copy through the
// parser's buffer, and few, large reads for the handler to write. Copied into a
// file, such a body is read and written by the blocking pool, each piece by the
// same thread while it is still in that core's cache. Chunked bodies go through
// Beast's parser. Every wait for a byte is bounded by the body-read limit, and
// the whole body by its grace plus the time its bytes take at the minimum rate.
class BodyReader final : public BodyStream {
 public:
  BodyReader(SocketWatch& watch, boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf,
             RequestParser& parser, bool expect_continue, const ConnectionLimits& limits);

  void set_limit(std::uint64_t limit) override { limit_ = limit; }
  bool done() const override { return direct_ ? remaining_ == 0 : parser_.is_done(); }
  awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) override;
  awaitable<std::expected<std::uint64_t, BodyError>> copy_to_file(int fd, std::uint64_t offset,
                                                                  std::uint64_t length) override;
  awaitable<std::expected<std::uint64_t, BodyError>> copy_into(const std::filesystem::path& path, io::OpenFor how,
                                                               std::uint64_t offset, std::uint64_t length) override;

 private:
  // Sends the interim answer a client waits for before its body; false (and the
  // body broken) when that fails.
  awaitable<bool> answer_continue();
  // Socket to file on the blocking pool; with `open_path`, the first pump
  // opens the file into `fd` as `open_for` (the caller closes it).
  awaitable<std::expected<std::uint64_t, BodyError>> pump_to_file(int& fd, const std::filesystem::path* open_path,
                                                                  io::OpenFor open_for, std::uint64_t offset,
                                                                  std::uint64_t length);
  awaitable<std::expected<std::size_t, BodyError>> read_direct(std::span<char> out);
  awaitable<std::expected<std::size_t, BodyError>> read_chunked(std::span<char> out);
  // How long the next wait for the client may last: the body-read limit, or
  // less when the whole body's deadline comes first (zero once it has passed).
  // The body's clock starts at its first read; `pending` bytes have arrived
  // beyond those counted.
  std::chrono::steady_clock::duration wait_limit(std::uint64_t pending);
  awaitable<boost::system::error_code> wait_readable(std::uint64_t pending = 0);
  // Breaks the body: every later read fails the same way.
  std::unexpected<BodyError> fail(BodyError e);
  std::unexpected<BodyError> fail(std::string msg) { return fail(BodyError::broken(std::move(msg))); }

  SocketWatch& watch_;
  boost::asio::ip::tcp::socket& sock_;
  boost::beast::flat_buffer& buf_;
  RequestParser& parser_;
  std::chrono::milliseconds read_limit_;
  std::chrono::milliseconds grace_;
  std::uint64_t min_rate_;
  std::optional<std::chrono::steady_clock::time_point> began_;
  std::chrono::milliseconds write_limit_;  // the interim answer's
  bool expect_continue_;
  bool direct_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t consumed_ = 0;
  std::optional<BodyError> error_;
};

}  // namespace harbolite::http

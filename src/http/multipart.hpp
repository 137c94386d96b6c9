#pragma once
// A streaming multipart/form-data reader (RFC 7578 over RFC 2046), free of any
// transport so it can be fuzzed alone. The caller pushes body bytes in and
// pulls events out; a part's data comes as views into the reader's own buffer,
// so memory stays bounded by the read size plus one header block.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harbolite::http::multipart {

inline constexpr std::string_view kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";

// The boundary of a multipart/form-data Content-Type (quoted or not); the
// error is kInvalidBoundary for any other type or a missing/unusable boundary.
std::expected<std::string, std::string> boundary_from_content_type(std::string_view content_type);

struct Limits {
  std::size_t max_header_bytes = 16 * 1024;  // one part's header block
  std::size_t max_header_lines = 32;
};

struct PartHeaders {
  std::optional<std::string> name;          // the form field's name
  std::optional<std::string> file_name;     // filename* (RFC 5987) wins over filename
  std::optional<std::string> content_type;  // the whole media-type text, when it parses
};

// Parses one Content-Disposition value into `out` (name and file name only).
void parse_content_disposition(std::string_view value, PartHeaders& out);
// A part's media type trimmed, or none when it is not type/subtype[;params].
std::optional<std::string> part_content_type(std::string_view value);

// Error texts of the reader.
inline constexpr std::string_view kErrIncomplete = "incomplete multipart body";
inline constexpr std::string_view kErrBoundaryLine = "malformed boundary line";
inline constexpr std::string_view kErrHeaderTooLarge = "part header block too large";
inline constexpr std::string_view kErrTooManyHeaders = "too many part header lines";
inline constexpr std::string_view kErrHeaderLine = "malformed part header line";

class Reader {
 public:
  enum class Kind {
    need_more,  // feed more bytes (or finish())
    part,       // a new part begins; headers() holds its headers
    data,       // data of the current part (view valid until the next call)
    part_end,   // the current part's data is complete
    done,       // the closing delimiter was seen; the epilogue is ignored
    error,      // error() holds the text; every later call repeats it
  };
  struct Event {
    Kind kind = Kind::need_more;
    std::string_view data;
  };

  explicit Reader(std::string boundary, Limits limits = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event from what has been fed so far.
  Event next();

  // Writable room of `n` bytes at the end of the buffer, to be committed after
  // filling. Call only after next() gave need_more.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  // Copies bytes in (prepare + commit).
  void feed(std::string_view bytes);
  // No more input will come.
  void finish();

  const PartHeaders& headers() const { return headers_; }
  const std::string& error() const { return error_; }
  // Bytes held in the buffer right now (for tests of the memory bound).
  std::size_t buffered() const { return end_ - pos_; }

 private:
  enum class State { preamble, after_boundary, padding, headers, data, epilogue, done, error };

  Event fail(std::string_view msg);
  // Each step gives an event, or none when it only moved to another state.
  std::optional<Event> step_preamble();
  std::optional<Event> step_after_boundary();
  std::optional<Event> step_padding();
  std::optional<Event> step_headers();
  std::optional<Event> step_data();
  std::optional<Event> step_epilogue();
  bool parse_header_block(std::string_view block);
  std::size_t partial_tail(std::size_t from) const;
  std::string_view view() const { return {buf_.data() + pos_, end_ - pos_}; }

  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // "\r\n--" + boundary
  Limits limits_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_start_ = true;
  bool finished_ = false;
  State state_ = State::preamble;
  PartHeaders headers_;
  std::string error_;
};

}  // namespace harbolite::http::multipart

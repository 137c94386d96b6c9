#pragma once
// A request refused: the HTTP status and the short plain-text message it is
// answered with. The one error type of every step that ends in a refusal
// (routes, the body checks, the disk reserve, file work on the pool); the
// HTTP layer turns it into the answer (Response::refused).
#include <expected>
#include <string>
#include <string_view>

namespace harbolite::http {

struct Refusal {
  unsigned status = 400;
  std::string message;
};

// A temporary failure (503): the answer carries Retry-After with this many seconds.
inline constexpr unsigned kRetryAfterSeconds = 2;

// A file that did not open. Its absence is the caller's `absent_status`; any
// other reason (out of descriptors, no access, ...) does not say that the
// file is not there, and is answered as a temporary failure. The message is
// "`step`: " and the system's reason.
Refusal open_refusal(std::string_view step, int err, unsigned absent_status);
bool is_absence(int err);

// The error side of a std::expected<T, Refusal>.
inline std::unexpected<Refusal> refuse(unsigned status, std::string message) {
  return std::unexpected(Refusal{status, std::move(message)});
}

}  // namespace harbolite::http

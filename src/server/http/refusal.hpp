#pragma once
// A request refused: the HTTP status and the short plain-text message it is
// answered with. The one error type of every step that ends in a refusal
// (routes, the body checks, the disk reserve, file work on the pool); the
// HTTP layer turns it into the answer (Response::refused).
#include <expected>
#include <string>

namespace harbolite {

struct Refusal {
  unsigned status = 400;
  std::string message;
};

// The error side of a std::expected<T, Refusal>.
inline std::unexpected<Refusal> refuse(unsigned status, std::string message) {
  return std::unexpected(Refusal{status, std::move(message)});
}

}  // namespace harbolite

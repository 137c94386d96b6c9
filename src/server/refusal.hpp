#pragma once
// A request refused: the HTTP status and the short plain-text message it is
// answered with. The one carrier for refusals decided outside the handlers
// (a body that does not fit, the disk reserve, file work on the pool).
#include <string>

namespace harbolite {

struct Refusal {
  unsigned status = 400;
  std::string message;
};

}  // namespace harbolite

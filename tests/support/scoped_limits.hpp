#pragma once
// Shorter connection limits for one test; the defaults come back after it.
#include "server/http/limits.hpp"

namespace harbolite::testing {

struct ScopedLimits {
  explicit ScopedLimits(const http::ConnectionLimits& l) { http::set_connection_limits(l); }
  ~ScopedLimits() { http::set_connection_limits({}); }
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;
};

}  // namespace harbolite::testing

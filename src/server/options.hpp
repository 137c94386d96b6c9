#pragma once
// What one server instance may be started with besides its settings: the
// limits of its connections and its live-sync intervals. Several servers in
// one process (tests) keep their own; the program uses the defaults.
#include "http/limits.hpp"
#include "server/sync_timing.hpp"

namespace harbolite {

struct ServerOptions {
  http::ConnectionLimits limits{};
  SyncTiming sync{};
};

}  // namespace harbolite

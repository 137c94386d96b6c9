#pragma once
// The live-sync forwarder's two intervals. Tests shorten them; the program
// never changes them from their defaults.
#include <chrono>

namespace harbolite::routes {

struct SyncTiming {
  std::chrono::milliseconds ping{25'000};
  std::chrono::milliseconds auth_check{10'000};
};

// Applies to connections opened afterwards. Intervals below 1 ms count as 1 ms.
void set_sync_timing(SyncTiming timing);
SyncTiming sync_timing();

}  // namespace harbolite::routes

#pragma once
// The live-sync forwarder's two intervals, one server's own. Tests shorten
// them; the program keeps the defaults. Intervals below 1 ms count as 1 ms.
#include <chrono>

namespace harbolite {

struct SyncTiming {
  std::chrono::milliseconds ping{25'000};
  std::chrono::milliseconds auth_check{10'000};
};

}  // namespace harbolite

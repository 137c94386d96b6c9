#pragma once
// The wall clock as the records keep it: whole Unix seconds.
#include <chrono>
#include <cstdint>

namespace harbolite {

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t unix_now();
// The same conversion for a given reading of the clock (exposed for tests).
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace harbolite

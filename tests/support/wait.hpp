#pragma once
// Bounded waits for tests: for something to come, and for something to stay away.
#include <chrono>
#include <thread>

namespace harbolite::testing {

// Polls `done` until it holds (true) or `bound` passes (false).
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// For an absence, which no event announces: polls `holds` for the whole of
// `bound` and gives false as soon as it fails, so a fault shows when it comes.
template <class Holds>
bool holds_throughout(Holds holds, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (!holds()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holds();
}

}  // namespace harbolite::testing

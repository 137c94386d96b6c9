#pragma once
// The bodies a listing is sent from: the current one, and the old ones that
// answers begun before a change still send.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_io.hpp"

namespace harbolite {

// One built listing as answers take it.
struct ListBody {
  std::shared_ptr<const std::string> json;
  // A sealed in-memory file of the same bytes (io::memory_file), sent with
  // sendfile; owned by the pointer, closed with it. Empty until an answer
  // needs it, and where the system has no such file.
  SharedFd file;
  bool no_file = false;  // making the file failed: answers copy the JSON
};

// The in-memory file of `json`'s bytes, made so that it can be emptied while
// answers still hold it; null where the system has no such file.
SharedFd list_file(const std::string& json);

// What old listings still held by their answers keep in memory.
struct ListHeld {
  std::size_t versions = 0;
  std::size_t bytes = 0;
};

// Every answer sends one listing whole, the one that was current when it
// began; one that stops reading would keep that listing alive for as long as
// its connection lasts, and a reader per change would pin a copy per change.
// So old listings are kept only within a bound: those beyond it are emptied
// under their answers, which then end short (a cut answer, never a mixed one).
// Only a file can be emptied, so a JSON copy is handed to readers only while
// few old copies are held. Not thread-safe: the registry guards it.
class ListVersions {
 public:
  // What one more answer of `current` is sent from; none when it must go out
  // from a file that `current` does not have yet.
  std::optional<ListBody> answer(const ListBody& current);
  // `old` is no longer current (replaced by a change, or built while one
  // landed): its answers keep it within the bound.
  void retire(ListBody old);
  ListHeld held();

 private:
  struct Old {
    std::weak_ptr<const std::string> json;
    std::weak_ptr<const FdGuard> file;
    std::size_t bytes = 0;
    bool emptied = false;
  };
  static std::size_t held_bytes(const Old& o);
  void forget_released();
  std::size_t copies_held();
  std::deque<Old> old_;  // oldest first
};

}  // namespace harbolite

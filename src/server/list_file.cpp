#include "server/list_file.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/file_io.hpp"
#include "platform/sockets.hpp"

namespace harbolite {

namespace {

// Measured on loopback: up to a few MiB, bodies copied into the socket reach
// the reader sooner than pages handed over by sendfile. Beyond what the socket
// buffers hold (4 MiB), copied sends to a fast reader met stalls of hundreds
// of milliseconds (timer-driven resends), and sendfile did not.
constexpr std::size_t kListFileMin = 4u << 20;

// Old listings whose JSON copies answers may hold (a copy cannot be taken
// back): up to 4 of less than 4 MiB each. Past them, answers go from files.
constexpr std::size_t kCopiesHeld = 4;
// Old listings kept for the answers that still send them, newest first: the
// newest always (it is what a reader that began just before a change needs),
// more while they are few and small.
constexpr std::size_t kOldKept = 8;
constexpr std::size_t kOldBytes = 64u << 20;

}  // namespace

SharedFd list_file(const std::string& json) {
  const int fd = io::memory_file(json, true);
  if (fd < 0) return nullptr;
  return share_fd(fd);
}

void ListVersions::forget_released() {
  std::erase_if(old_, [](const Old& o) { return o.json.expired() && (o.emptied || o.file.expired()); });
}

std::size_t ListVersions::copies_held() {
  forget_released();
  return static_cast<std::size_t>(
      std::count_if(old_.begin(), old_.end(), [](const Old& o) { return !o.json.expired(); }));
}

std::optional<ListBody> ListVersions::answer(const ListBody& current) {
  if (current.file) return current;
  if (current.no_file || (current.json->size() < kListFileMin && copies_held() < kCopiesHeld)) {
    return ListBody{current.json, nullptr, current.no_file};
  }
  return std::nullopt;
}

void ListVersions::retire(ListBody old) {
  if (!old.json) return;
  forget_released();
  old_.push_back(Old{old.json, old.file, old.json->size()});
  old = {};  // held from here on by its answers alone
  std::size_t kept = 0;
  std::size_t bytes = 0;
  for (auto it = old_.rbegin(); it != old_.rend(); ++it) {
    const std::size_t holds = held_bytes(*it);
    if (holds == 0) continue;
    if (kept == 0 || (kept < kOldKept && bytes + holds <= kOldBytes)) {
      ++kept;
      bytes += holds;
      continue;
    }
    // A copy cannot be taken back; copies are few (kCopiesHeld).
    if (auto file = it->file.lock()) it->emptied = io::empty_memory_file(file->get());
  }
}

std::size_t ListVersions::held_bytes(const Old& o) {
  return (o.json.expired() ? 0 : o.bytes) + (o.emptied || o.file.expired() ? 0 : o.bytes);
}

ListHeld ListVersions::held() {
  forget_released();
  ListHeld h;
  for (const Old& o : old_) {
    const std::size_t holds = held_bytes(o);
    if (holds == 0) continue;
    ++h.versions;
    h.bytes += holds;
  }
  return h;
}

}  // namespace harbolite

// Memory straight from the system: the heap trim, and mapped working areas.
#include <malloc.h>
#include <sys/mman.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

namespace {

// Each thread keeps its area mapped and only gives its pages back: a map and
// unmap per use take the process's address-space lock for writing, and every
// other thread that faults a page in meanwhile waits for it.
struct ThreadArea {
  void* at = nullptr;
  std::size_t size = 0;
  ThreadArea() = default;
  ThreadArea(const ThreadArea&) = delete;  // a copy would unmap the area when it goes
  ThreadArea& operator=(const ThreadArea&) = delete;
  ~ThreadArea() {
    if (at) ::munmap(at, size);
  }
};
thread_local ThreadArea t_area;

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void* map_work_memory(std::size_t bytes) {
  if (t_area.at && t_area.size >= bytes) return t_area.at;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, bytes, MADV_HUGEPAGE);
  if (!t_area.at) {  // a larger one than the kept area is unmapped after use
    t_area.at = p;
    t_area.size = bytes;
  }
  return p;
}

void unmap_work_memory(void* area, std::size_t bytes) {
  if (area == t_area.at) {
    ::madvise(area, t_area.size, MADV_DONTNEED);
    return;
  }
  ::munmap(area, bytes);
}

}  // namespace harbolite::platform

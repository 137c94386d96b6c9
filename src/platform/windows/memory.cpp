// Memory straight from the system: the heap trim, and working areas from
// VirtualAlloc.
#include <windows.h>

#include <malloc.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

void release_free_memory() { ::_heapmin(); }

void* map_work_memory(std::size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_work_memory(void* area, std::size_t) { ::VirtualFree(area, 0, MEM_RELEASE); }

}  // namespace harbolite::platform

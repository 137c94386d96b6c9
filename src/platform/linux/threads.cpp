// Thread scheduling: a thread's nice value is its own on Linux, set through
// its thread id.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

namespace {
// A thread at nice 10 gives way to one at nice 0 that wakes on its core, and
// still gets a tenth of a core that other programs keep busy (a login then
// takes about half a second instead of never), and all of an idle one.
constexpr int kLowNice = 10;
}  // namespace

void lower_this_thread_priority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, kLowNice);
}

}  // namespace harbolite::platform

// Thread scheduling: policy and nice value are per thread on Linux.
#include <algorithm>
#include <cerrno>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

void lower_this_thread_priority() {
  // Ten nice levels down: on a contended core a connection's thread gets about nine tenths of
  // it, so a flood of logins adds little to their answers, and a login still
  // gets its tenth. The idle policy gets next to nothing while every core is
  // busy: one login took 15–22 s on a host whose other programs filled the cores.
  // Counted from where the thread stands, not nice 10 itself: a program started
  // at nice 15 would otherwise give its logins more of a core than its
  // connections.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) now = 0;
  ::setpriority(PRIO_PROCESS, tid, std::min(now + 10, 19));
}

}  // namespace harbolite::platform

// Thread scheduling: policy and nice value are per thread on Linux.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

void lower_this_thread_priority() {
  // Nice 10: on a contended core a connection's thread gets about nine tenths of
  // it, so a flood of logins adds little to their answers, and a login still
  // gets its tenth. The idle policy gets next to nothing while every core is
  // busy: one login took 15–22 s on a host whose other programs filled the cores.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 10);
}

}  // namespace harbolite::platform

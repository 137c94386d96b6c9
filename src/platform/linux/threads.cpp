// Thread scheduling: policy and nice value are per thread on Linux.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

void lower_this_thread_priority() {
  // The idle policy: a thread of normal priority that wakes takes the core at
  // once, so a flood of logins adds next to nothing to the answers of the
  // connections' threads. Idle cores still run it at full speed; on a host
  // busy on every core a login waits longer.
  sched_param none{};
  if (::sched_setscheduler(0, SCHED_IDLE, &none) == 0) return;
  // Where the policy is refused: the lowest nice levels favour others as well,
  // if less at once.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 10);
}

}  // namespace harbolite::platform

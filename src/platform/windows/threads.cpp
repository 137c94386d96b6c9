// Thread scheduling on Windows: priorities are per thread.
#include <windows.h>

#include "platform/platform.hpp"

namespace harbolite::platform {

void lower_this_thread_priority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace harbolite::platform

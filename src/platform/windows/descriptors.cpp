// The descriptor limit: sockets and file handles have no per-process limit
// that a program can raise, and the C runtime's descriptor table (which
// io::open's files use) grows by itself to its fixed ceiling.
#include "platform/platform.hpp"

namespace harbolite::platform {

void raise_open_file_limit() {}

}  // namespace harbolite::platform

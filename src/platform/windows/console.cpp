// The console: stdout in binary mode, and Ctrl+Break among the stop signals.
#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstdio>

#include "platform/platform.hpp"

namespace harbolite::platform {

void answer_lines_end_in_newline() { _setmode(_fileno(stdout), _O_BINARY); }

// Ctrl+Break arrives as SIGBREAK; there is no SIGTERM from another process.
std::vector<int> stop_signals() { return {SIGINT, SIGTERM, SIGBREAK}; }

}  // namespace harbolite::platform

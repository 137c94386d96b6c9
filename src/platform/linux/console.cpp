// The console: stdout has no text mode here.
#include <csignal>

#include "platform/platform.hpp"

namespace harbolite::platform {

void answer_lines_end_in_newline() {}

std::vector<int> stop_signals() { return {SIGINT, SIGTERM}; }

}  // namespace harbolite::platform

#pragma once

namespace harbolite {

// Start-up and the desktop event loop, with main's arguments; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace harbolite

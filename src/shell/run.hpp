#pragma once

namespace harbolite {

// Start-up and the desktop event loop; never returns.
[[noreturn]] void run();

}  // namespace harbolite

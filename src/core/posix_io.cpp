#include "core/posix_io.hpp"

#include <system_error>

namespace harbolite {

std::string os_error_message(int err) { return std::system_category().message(err); }

std::string os_error_text(int err) { return os_error_message(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace harbolite

// The system's error texts: errno values are the system's codes here.
#include <string>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/platform.hpp"

namespace harbolite {

std::string os_error_message(int err) { return std::system_category().message(err); }

namespace platform {

std::string os_error_text(int err) { return os_error_message(err) + " (os error " + std::to_string(err) + ")"; }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace platform

}  // namespace harbolite

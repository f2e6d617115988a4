/*
 * Turns an errno value into message text and throws both together, so text and error() name one
 * failure.
 */
#include "os/os_error.h"

#include "os/platform.h"

namespace orvane {

std::string with_reason(const std::string& message, int error) { return message + ": " + os::error_text(error); }

void throw_os_error(const std::string& message, int error, const std::string& path, const std::string& path2) {
  throw OsError(with_reason(message, error), error, path, path2);
}

}  // namespace orvane

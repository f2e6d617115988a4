// A failure the operating system reported about a path.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include "os/full_message_error.h"

namespace orvane {

// The message stays the one the caller sees; the errno value and the path
// text ride along so that the module can raise the matching OSError with
// errno and filename set. `path2` is the second path of a two-path call
// (the target of a rename), empty otherwise.
class OsError : public FullMessageError {
 public:
  OsError(const std::string& message, int error, const std::string& path, const std::string& path2 = std::string())
      : FullMessageError(message), error_(error), paths_(std::make_shared<const Paths>(Paths{path, path2})) {}

  int error() const noexcept { return error_; }
  const std::string& path() const noexcept { return paths_->first; }
  const std::string& path2() const noexcept { return paths_->second; }

 private:
  struct Paths {
    std::string first;
    std::string second;
  };
  int error_;
  std::shared_ptr<const Paths> paths_;  // shared: copying an exception must not throw
};

// `message` + ": " + the system's text for `error` (an errno value).
std::string with_reason(const std::string& message, int error);

// with_reason(message, error), as the failure of `path` (and `path2`).
[[noreturn]] void throw_os_error(const std::string& message, int error, const std::string& path,
                                 const std::string& path2 = std::string());

// `what` + path, for the errno of the call that has just failed on `path`.
[[noreturn]] inline void throw_os_error(const char* what, const std::string& path) {
  const int err = errno;
  throw_os_error(what + path, err, path);
}

}  // namespace orvane

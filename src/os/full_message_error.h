// A failure whose message may hold any bytes, NUL included.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace orvane {

// A layer name from a JSON header may hold a NUL byte, at which what() stops.
// message() keeps the whole text; the module translates that one for Python.
class FullMessageError : public std::runtime_error {
 public:
  explicit FullMessageError(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}

  const std::string& message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;  // shared: copying an exception must not throw
};

}  // namespace orvane

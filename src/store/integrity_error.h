// Bytes that are not what their id says: a damaged object, or a restored
// file whose digest differs from the one asked for. A class of its own, so
// that a caller tells damage from every other failure without reading
// messages.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "os/full_message_error.h"

namespace orvane {

class IntegrityError : public FullMessageError {
 public:
  struct Details {
    std::string object_id;  // a damaged object's id, and its path
    std::string path;
    std::string expected;  // a whole file's digests
    std::string actual;
  };

  IntegrityError(const std::string& message, Details details)
      : FullMessageError(message), details_(std::make_shared<const Details>(std::move(details))) {}

  const Details& details() const noexcept { return *details_; }

 private:
  std::shared_ptr<const Details> details_;  // shared: copying an exception must not throw
};

// "Damaged object " + id + ": " + what, about the object at `path`.
[[noreturn]] inline void throw_damaged_object(const std::string& id, const std::string& path, const std::string& what) {
  throw IntegrityError("Damaged object " + id + ": " + what, {id, path, {}, {}});
}

}  // namespace orvane

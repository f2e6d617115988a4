// Writes a new file's bytes past the system's cache where it can: copied
// into an aligned buffer of its own and written from there straight to the
// device, which spares the kernel's copy into fresh cache pages and the
// writeback of them, the larger part of the CPU time that writing to a disk
// costs. Everywhere else, and for the tail that is not a whole aligned
// block, the bytes are written as usual. A flush is still needed to make
// them durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/platform.h"

namespace orvane {

class DirectWriter {
 public:
  // Buffers up to `capacity` bytes (a multiple of os::kDirectWriteAlign).
  explicit DirectWriter(std::size_t capacity = std::size_t{1} << 20);
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;

  // Starts writing an empty file from its beginning.
  void begin(os::Handle handle);
  // False on a write error (errno kept); the file is then to be dropped.
  bool write(const void* data, std::size_t length);
  // Writes what is buffered; the file holds every byte given after it.
  bool finish();
  // Whether this file's bytes bypass the cache, for tests.
  bool direct() const { return direct_; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  // Writes the first `length` buffered bytes, a multiple of the alignment,
  // falling back to ordinary writes where the device refuses direct ones.
  bool write_blocks(std::size_t length);

  std::unique_ptr<std::uint8_t[], Free> buffer_;
  const std::size_t capacity_;
  std::size_t used_ = 0;
  os::Handle handle_ = os::kNoHandle;
  bool direct_ = false;  // while false, nothing is buffered
};

}  // namespace orvane

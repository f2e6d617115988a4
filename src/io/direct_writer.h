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

#include "os/platform.h"

namespace orvane {

// How a DirectWriter reaches its file; tests fake what a device answers.
struct DirectWriteIo {
  bool (*set_direct)(const os::File& file, bool on) = [](const os::File& f, bool on) {
    return f.set_direct_writes(on);
  };
  std::int64_t (*write)(const os::File& file, const void* data, std::size_t length) =
      [](const os::File& f, const void* data, std::size_t length) { return f.write(data, length); };
  bool (*possible)(const os::File& file) = [](const os::File& f) { return f.direct_writes_possible(); };
};

class DirectWriter {
 public:
  // Buffers up to `capacity` bytes (a multiple of os::kDirectWriteAlign).
  explicit DirectWriter(std::size_t capacity = std::size_t{1} << 20, DirectWriteIo io = DirectWriteIo());
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;

  // Starts writing an empty file from its beginning; `file` stays the
  // caller's and must outlive the writing. With `direct` false every byte
  // goes through the cache, unbuffered.
  void begin(const os::File& file, bool direct = true);
  // False on a write error (errno kept); the file is then to be dropped.
  bool write(const void* data, std::size_t length);
  // Writes what is buffered; the file holds every byte given after it.
  bool finish();
  // Whether this file's bytes bypass the cache, for tests: decided at the
  // first whole aligned block, so never for a file shorter than one.
  bool direct() const { return mode_ == Mode::kDirect; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  // kUndecided buffers until there is a whole block to write: only then is
  // the file switched to direct writes, so a file that never has one is
  // never switched (some file systems take the switch and then fail every
  // flush of the file). kCached buffers nothing.
  enum class Mode { kUndecided, kDirect, kCached };

  // Writes the first `length` buffered bytes, a multiple of the alignment,
  // past the cache where the device takes it; where it refuses (EINVAL),
  // what it has not written goes through the cache, and so does the rest of
  // the file.
  bool write_blocks(std::size_t length);
  // Every byte of [data, data + length) once, in order; `written` counts
  // those that reached the file. False on an error (errno kept).
  bool write_all(const std::uint8_t* data, std::size_t length, std::size_t& written);
  bool write_cached(const std::uint8_t* data, std::size_t length);

  std::unique_ptr<std::uint8_t[], Free> buffer_;
  const std::size_t capacity_;
  const DirectWriteIo io_;
  std::size_t used_ = 0;
  const os::File* file_ = nullptr;
  Mode mode_ = Mode::kUndecided;
};

}  // namespace orvane

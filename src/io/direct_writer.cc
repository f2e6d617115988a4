#include "io/direct_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "io/file_io.h"

namespace orvane {

void DirectWriter::Free::operator()(std::uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{os::kDirectWriteAlign});
}

DirectWriter::DirectWriter(std::size_t capacity)
    : buffer_(static_cast<std::uint8_t*>(::operator new[](capacity, std::align_val_t{os::kDirectWriteAlign}))),
      capacity_(capacity) {}

void DirectWriter::begin(os::Handle handle) {
  handle_ = handle;
  used_ = 0;
  direct_ = os::set_direct_writes(handle, true);
}

bool DirectWriter::write(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (direct_ && length > 0) {
    const std::size_t n = std::min(length, capacity_ - used_);
    std::memcpy(buffer_.get() + used_, bytes, n);
    used_ += n;
    bytes += n;
    length -= n;
    if (used_ == capacity_) {
      if (!write_blocks(used_)) return false;
      used_ = 0;
    }
  }
  return write_all(handle_, bytes, length);
}

bool DirectWriter::finish() {
  if (!direct_) return true;  // nothing buffered
  const std::size_t whole = used_ / os::kDirectWriteAlign * os::kDirectWriteAlign;
  const std::size_t tail = std::exchange(used_, 0) - whole;
  if (whole > 0 && !write_blocks(whole)) return false;
  if (tail == 0) return true;
  // The last partial block goes through the cache; the flush writes it.
  if (direct_ && !os::set_direct_writes(handle_, false)) return false;
  direct_ = false;
  return write_all(handle_, buffer_.get() + whole, tail);
}

bool DirectWriter::write_blocks(std::size_t length) {
  if (write_all(handle_, buffer_.get(), length)) return true;
  // A device with larger blocks than the alignment refuses the write whole,
  // before any byte: it and the rest go through the cache.
  if (errno != EINVAL || !os::set_direct_writes(handle_, false)) return false;
  direct_ = false;
  return write_all(handle_, buffer_.get(), length);
}

}  // namespace orvane

#include "io/direct_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace orvane {

void DirectWriter::Free::operator()(std::uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{os::kDirectWriteAlign});
}

DirectWriter::DirectWriter(std::size_t capacity, DirectWriteIo io)
    : buffer_(static_cast<std::uint8_t*>(::operator new[](capacity, std::align_val_t{os::kDirectWriteAlign}))),
      capacity_(capacity),
      io_(io) {}

void DirectWriter::begin(const os::File& file, bool direct) {
  file_ = &file;
  used_ = 0;
  // Where direct writes cannot take, nothing is worth copying into the buffer.
  mode_ = direct && io_.possible(file) ? Mode::kUndecided : Mode::kCached;
}

bool DirectWriter::write(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (mode_ != Mode::kCached && length > 0) {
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
  return write_cached(bytes, length);
}

bool DirectWriter::finish() {
  const std::size_t whole = used_ / os::kDirectWriteAlign * os::kDirectWriteAlign;
  const std::size_t tail = used_ - whole;
  used_ = 0;
  if (whole > 0 && !write_blocks(whole)) return false;
  if (tail == 0) return true;
  // The last partial block goes through the cache; the flush writes it.
  if (mode_ == Mode::kDirect && !io_.set_direct(*file_, false)) return false;
  mode_ = Mode::kCached;
  return write_cached(buffer_.get() + whole, tail);
}

bool DirectWriter::write_blocks(std::size_t length) {
  if (mode_ == Mode::kUndecided) mode_ = io_.set_direct(*file_, true) ? Mode::kDirect : Mode::kCached;
  std::size_t written = 0;
  if (write_all(buffer_.get(), length, written)) return true;
  // A device with larger blocks than the alignment refuses a direct write
  // whole, and one that took part of it may refuse the rest, whose offset is
  // no longer aligned: what it has not taken goes through the cache.
  if (mode_ != Mode::kDirect || errno != EINVAL || !io_.set_direct(*file_, false)) return false;
  mode_ = Mode::kCached;
  return write_cached(buffer_.get() + written, length - written);
}

bool DirectWriter::write_all(const std::uint8_t* data, std::size_t length, std::size_t& written) {
  while (written < length) {
    const std::int64_t n = io_.write(*file_, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool DirectWriter::write_cached(const std::uint8_t* data, std::size_t length) {
  std::size_t written = 0;
  return write_all(data, length, written);
}

}  // namespace orvane

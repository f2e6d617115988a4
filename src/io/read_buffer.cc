/*
 * Allocates 64-byte-aligned buffers whose deleter passes the same alignment, as aligned delete
 * requires.
 */
#include "io/read_buffer.h"

#include <new>

namespace orvane {
namespace {

constexpr std::align_val_t kAlignment{64};

}  // namespace

void AlignedDelete::operator()(std::uint8_t* p) const { ::operator delete[](p, kAlignment); }

ReadBuffer make_read_buffer(std::size_t size) {
  // Size 0 still allocates one byte.
  return ReadBuffer(static_cast<std::uint8_t*>(::operator new[](size == 0 ? 1 : size, kAlignment)));
}

}  // namespace orvane

#include "store/part_bytes.h"

#include <cerrno>
#include <utility>

#include "os/platform.h"

namespace orvane {
namespace {

// A part streamed into a temporary file has its writeback started this
// often: the disk works while the rest is hashed, not only after its end.
constexpr std::uint64_t kWritebackEvery = 8 << 20;

}  // namespace

void PartBytes::start(std::string what, bool may_spill) {
  drop();
  what_ = std::move(what);
  may_spill_ = may_spill;
}

bool PartBytes::add(ReadBlock* block, std::size_t begin, std::size_t end, std::uint64_t cap) {
  const std::size_t length = end - begin;
  size_ += length;
  if (spilled_) {
    if (file_.is_open() && !file_.write(BlockPool::data(block) + begin, length)) throw write_failed(errno);
    unhinted_ += length;
    if (unhinted_ >= kWritebackEvery) {
      file_.start_writeback();
      unhinted_ = 0;
    }
    return false;
  }
  pool_.hold(block);
  held_.push_back({block, begin, end});
  held_bytes_ += length;
  return may_spill_ && held_bytes_ > cap;
}

void PartBytes::spill() {
  spilled_ = true;
  file_ = PendingObject(spill_files_.objects_dir, spill_files_.prefix, spill_files_.counter);
  HeldSpans held(&pool_, std::exchange(held_, {}));
  held_bytes_ = 0;
  for (const Span& s : held.spans()) {
    if (file_.is_open() && !file_.write(s.data(), s.size())) throw write_failed(errno);
    unhinted_ += s.size();
  }
}

HeldSpans PartBytes::take_spans() {
  held_bytes_ = 0;
  return HeldSpans(&pool_, std::exchange(held_, {}));
}

void PartBytes::drop() {
  file_.discard();
  for (const Span& s : held_) pool_.release(s.block);
  held_.clear();
  held_bytes_ = 0;
  size_ = 0;
  may_spill_ = true;
  spilled_ = false;
  unhinted_ = 0;
}

OsError PartBytes::write_failed(int error) const {
  return OsError(with_reason("Failed writing temp staging file for " + what_ + " in " + path_text_, error), error,
                 os::to_utf8(file_.path()));
}

}  // namespace orvane

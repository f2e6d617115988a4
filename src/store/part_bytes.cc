/*
 * Keeps a part's read blocks held in memory until the caller spills them, then sends those spans
 * and later ones to a temporary file, directly or through a queue to one writer thread. start()
 * resets the state for a new part; after the adds, take_spans() hands over a part in memory, while
 * finish_writes() must come before a spilled file is used. The mutex guards the queue and the
 * first write error, but the writer uses file_ and unhinted_ outside it, while writing_ is set.
 */
#include "store/part_bytes.h"

#include <cerrno>
#include <system_error>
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

// drop() empties the queue first, so the writer, which leaves only on an empty queue, ends once
// stopping_ is set.
PartBytes::~PartBytes() {
  drop();
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }
}

bool PartBytes::add(ReadBlock* block, std::size_t begin, std::size_t end, std::uint64_t cap) {
  const std::size_t length = end - begin;
  size_ += length;
  pool_.hold(block);
  if (spilled_) {
    write_span({block, begin, end});
    return false;
  }
  held_.push_back({block, begin, end});
  held_bytes_ += length;
  // With a cap of 100, spans of 60 and 40 stay in memory and one more byte returns true; that span
  // is in held_ already, so spill() writes it too.
  return may_spill_ && held_bytes_ > cap;
}

void PartBytes::spill() {
  spilled_ = true;
  file_ = PendingObject(spill_files_.objects_dir, spill_files_.prefix, spill_files_.counter);
  if (background_ && !writer_.joinable()) {
    try {
      writer_ = std::thread([this] { write_queued(); });
    } catch (const std::system_error&) {
      background_ = false;  // written on the caller's thread instead
    }
  }
  std::vector<Span> held = std::exchange(held_, {});
  held_bytes_ = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    try {
      write_span(held[i]);
    } catch (...) {
      // write_span takes over the hold on span i even when it throws, so only the later ones are
      // released here.
      for (std::size_t j = i + 1; j < held.size(); ++j) pool_.release(held[j].block);
      throw;
    }
  }
}

void PartBytes::write_span(const Span& span) {
  if (!background_) {
    HeldSpans held(&pool_, {span});
    if (file_.is_open() && !file_.write(span.data(), span.size())) throw write_failed(errno);
    unhinted_ += span.size();
    if (unhinted_ >= kWritebackEvery) {
      file_.start_writeback();
      unhinted_ = 0;
    }
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (write_error_ != 0) {
    pool_.release(span.block);
    throw write_failed(write_error_);
  }
  queued_.push_back(span);
  queued_bytes_ += span.size();
  changed_.notify_all();
  // The count includes the span being written. An error ends the wait too, and the next write_span
  // or finish_writes throws it.
  changed_.wait(lock, [this] { return queued_bytes_ <= max_queued_ || write_error_ != 0; });
}

void PartBytes::write_queued() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;
    const Span span = queued_.front();
    queued_.pop_front();
    writing_ = true;
    // After an error or without a file, spans are still taken and released, so the caller's wait
    // can end.
    const bool write = write_error_ == 0 && file_.is_open();
    lock.unlock();
    int error = 0;
    if (write && !file_.write(span.data(), span.size())) error = errno;
    unhinted_ += span.size();
    if (write && error == 0 && unhinted_ >= kWritebackEvery) {
      file_.start_writeback();
      unhinted_ = 0;
    }
    pool_.release(span.block);
    lock.lock();
    if (error != 0 && write_error_ == 0) write_error_ = error;
    writing_ = false;
    queued_bytes_ -= span.size();
    changed_.notify_all();
  }
}

void PartBytes::finish_writes() {
  if (!background_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // The last span leaves the queue before its bytes are written, so writing_ must be clear too.
  changed_.wait(lock, [this] { return (queued_.empty() && !writing_) || write_error_ != 0; });
  if (write_error_ != 0) throw write_failed(write_error_);
}

void PartBytes::cancel_writes() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (const Span& s : queued_) pool_.release(s.block);
  queued_.clear();
  queued_bytes_ = 0;
  // drop() discards the file next, so the write in progress has to end first.
  changed_.wait(lock, [this] { return !writing_; });
  write_error_ = 0;
  unhinted_ = 0;
}

HeldSpans PartBytes::take_spans() {
  held_bytes_ = 0;
  return HeldSpans(&pool_, std::exchange(held_, {}));
}

void PartBytes::drop() {
  if (background_) cancel_writes();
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

/*
 * A producer thread reads the file into a ring of kSlots buffers while the caller works on the
 * block next() last gave it. Both counts only grow, and block i lies in slot i % kSlots; the mutex
 * guards counts, lengths and flags, while the reading itself runs outside it.
 */
#include "io/read_ahead.h"

namespace orvane {

ReadAhead::ReadAhead(InputFile& file, std::size_t block)
    : file_(file), block_(block), pieces_(file, 0, PieceReader::kToEnd, block) {
  for (auto& b : buffers_) b = make_read_buffer(block);
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ReadAhead::run() {
  for (;;) {
    std::uint64_t slot;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Never overwrite a block the caller has not given back.
      changed_.wait(lock, [this] { return stop_ || produced_ < consumed_ + kSlots; });
      if (stop_) return;
      slot = produced_ % kSlots;
    }
    // Unlocked, because the slot is this thread's alone here: with consumed_ at 4 it fills up to
    // block 6, then waits, as block 7 would land on slot 1, where block 4 lies.
    const std::size_t n = pieces_.read(buffers_[slot].get());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lengths_[slot] = n;
      ++produced_;
      if (n < block_) {
        finished_ = true;
        error_ = file_.error();
      }
    }
    changed_.notify_all();
    if (n < block_) return;
  }
}

ReadAhead::Block ReadAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (holding_) {
    ++consumed_;
    holding_ = false;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return produced_ > consumed_ || (finished_ && produced_ == consumed_); });
  if (produced_ == consumed_) return {nullptr, 0};
  holding_ = true;
  const std::uint64_t slot = consumed_ % kSlots;
  return {buffers_[slot].get(), lengths_[slot]};
}

int ReadAhead::error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

}  // namespace orvane

#include "store/block_handoff.h"

#include "io/file_io.h"

namespace orvane {
namespace {

// Messages handed over and not yet taken: tiny parts carry few bytes each,
// and their names and bookkeeping must not pile up either.
constexpr std::size_t kMaxQueuedMessages = 1024;
// A side that had to wait is woken for a batch, not for every message: the
// reader once the queue has half drained, the helper once it holds a
// quarter of the bytes it may (or this many messages).
constexpr std::size_t kBatchMessages = 64;

}  // namespace

struct ReadBlock {
  ReadBuffer data = make_read_buffer(kReadChunk);
  int refs = 0;  // the reader's hold, and one per span a message or a part holds
};

BlockPool::BlockPool() = default;
BlockPool::~BlockPool() = default;

ReadBlock* BlockPool::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReadBlock* b;
  if (!free_.empty()) {
    b = free_.back();
    free_.pop_back();
  } else {
    blocks_.push_back(std::make_unique<ReadBlock>());
    b = blocks_.back().get();
  }
  b->refs = 1;
  return b;
}

std::uint8_t* BlockPool::data(ReadBlock* block) { return block->data.get(); }

void BlockPool::hold(ReadBlock* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++block->refs;
}

void BlockPool::release(ReadBlock* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reader waits for bytes taken, not for blocks: no one to wake.
  if (--block->refs == 0) free_.push_back(block);
}

HeldSpans& HeldSpans::operator=(HeldSpans&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    spans_ = std::exchange(other.spans_, {});
  }
  return *this;
}

void HeldSpans::release() {
  for (const Span& s : spans_) pool_->release(s.block);
  spans_.clear();
}

void PartQueue::wait_for_room() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (queued_bytes_ >= lookahead_ && !failure_) {
    producer_waiting_ = true;
    changed_.wait(lock, [this] { return queued_bytes_ <= lookahead_ / 2 || failure_; });
    producer_waiting_ = false;
  }
  if (failure_) std::rethrow_exception(failure_);
}

void PartQueue::post(PartMessage message) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxQueuedMessages && !failure_) {
      producer_waiting_ = true;
      changed_.wait(lock, [this] { return queue_.size() <= kMaxQueuedMessages / 2 || failure_; });
      producer_waiting_ = false;
    }
    if (!failure_) {
      if (message.span.block != nullptr) queued_bytes_ += message.span.size();
      queue_.push_back(std::move(message));
      if (consumer_waiting_ && batch_ready()) changed_.notify_all();
      return;
    }
  }
  if (message.span.block != nullptr) pool_.release(message.span.block);
  check();
}

void PartQueue::close(bool drain) {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  dropping_ = !drain;
  changed_.notify_all();
}

void PartQueue::check() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

std::exception_ptr PartQueue::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool PartQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropping_;
}

bool PartQueue::batch_ready() const {
  return queued_bytes_ >= lookahead_ / 4 || queue_.size() >= kBatchMessages || closed_ || failure_;
}

bool PartQueue::take(PartMessage& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (queue_.empty() && !closed_) {
    consumer_waiting_ = true;
    changed_.wait(lock, [this] { return batch_ready(); });
    consumer_waiting_ = false;
  }
  if (dropping_ || queue_.empty()) return false;
  message = std::move(queue_.front());
  queue_.pop_front();
  if (message.span.block != nullptr) queued_bytes_ -= message.span.size();
  // The reader may wait for bytes or for room in the queue.
  if (producer_waiting_ && queued_bytes_ <= lookahead_ / 2 && queue_.size() <= kMaxQueuedMessages / 2) {
    changed_.notify_all();
  }
  return true;
}

void PartQueue::fail(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(failure);
  changed_.notify_all();
}

void PartQueue::drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (PartMessage& m : queue_) {
    if (m.span.block != nullptr) pool_.release(m.span.block);
  }
  queue_.clear();
  queued_bytes_ = 0;
  changed_.notify_all();
}

WholeFileStream::WholeFileStream(BlockPool& pool, std::uint64_t lookahead)
    : pool_(pool), queue_(pool, lookahead), thread_([this] { hash(); }) {}

WholeFileStream::~WholeFileStream() {
  if (pending_.block != nullptr) pool_.release(std::exchange(pending_, Span{}).block);
  if (thread_.joinable()) {
    queue_.close(false);
    thread_.join();
  }
}

void WholeFileStream::add(ReadBlock* block, std::size_t begin, std::size_t end) {
  if (pending_.block == block && pending_.end == begin) {
    pending_.end = end;
    return;
  }
  flush();
  pool_.hold(block);  // the message's hold
  pending_ = {block, begin, end};
}

void WholeFileStream::done_with(ReadBlock* block) {
  if (pending_.block == block) flush();
}

void WholeFileStream::flush() {
  if (pending_.block == nullptr) return;
  PartMessage m;
  m.kind = PartMessage::kBytes;
  m.span = std::exchange(pending_, Span{});
  queue_.post(std::move(m));
}

void WholeFileStream::hash() {
  PartMessage m;
  while (queue_.take(m)) {
    sha_.update(m.span.data(), m.span.size());
    pool_.release(m.span.block);
  }
  queue_.drop();
}

std::string WholeFileStream::finish() {
  flush();
  queue_.close(true);
  thread_.join();
  return sha_.final_hex();
}

}  // namespace orvane

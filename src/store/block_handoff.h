// The staging reader's hand-off to its helper: read blocks shared by
// reference count, and a bounded queue of what the reader found in them
// (a part begins, bytes of the current part, a part ends); and to the thread
// that hashes the whole file, the same blocks in file order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/read_buffer.h"
#include "sha256/sha256.h"

namespace orvane {

// A read block of kReadChunk bytes. Several parts may share one; it goes
// back to its pool once nothing holds it.
struct ReadBlock;

// Every block of one staging call, made as needed and reused.
class BlockPool {
 public:
  BlockPool();
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A free block, held once by the caller.
  ReadBlock* acquire();
  static std::uint8_t* data(ReadBlock* block);
  // One more hold, and one given back; the last makes the block free.
  void hold(ReadBlock* block);
  void release(ReadBlock* block);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ReadBlock>> blocks_;  // every block made so far
  std::vector<ReadBlock*> free_;
};

// Bytes [begin, end) of a block.
struct Span {
  ReadBlock* block = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;

  const std::uint8_t* data() const { return BlockPool::data(block) + begin; }
  std::size_t size() const { return end - begin; }
};

// Spans that each hold their block until released; released on every way out.
// One moved from is empty and still gives back to its pool.
class HeldSpans {
 public:
  HeldSpans() = default;
  HeldSpans(BlockPool* pool, std::vector<Span> spans) : pool_(pool), spans_(std::move(spans)) {}
  HeldSpans(HeldSpans&& other) noexcept : pool_(other.pool_), spans_(std::exchange(other.spans_, {})) {}
  HeldSpans& operator=(HeldSpans&& other) noexcept;
  ~HeldSpans() { release(); }
  const std::vector<Span>& spans() const { return spans_; }
  // Takes over a hold of span.block.
  void add(const Span& span) { spans_.push_back(span); }
  void release();

 private:
  BlockPool* pool_ = nullptr;
  std::vector<Span> spans_;
};

// Where a part's bytes wait until its hash is known.
enum class Holding {
  kMemoryUpToCap,  // in memory, in a temporary file once above the cap
  kTemporaryFile,  // known to outgrow memory
  kMemory,         // small and known already
};

// What the reader tells the helper, in file order.
struct PartMessage {
  // kSkip: bytes of the file outside every part.
  enum Kind { kBegin, kBytes, kSkip, kEnd } kind = kBegin;
  Span span;  // kBytes, kSkip: held for the message
  Holding holding = Holding::kMemoryUpToCap;
  std::optional<std::string> name;  // kEnd
  std::uint64_t offset = 0;         // kEnd
  std::string what;                 // kBegin: names the part in messages
};

// Messages from the reader to the helper. The reader runs ahead by at most
// `lookahead` bytes of part data and a fixed number of messages; a helper
// that fails stops it at its next wait.
class PartQueue {
 public:
  PartQueue(BlockPool& pool, std::uint64_t lookahead) : pool_(pool), lookahead_(lookahead) {}
  ~PartQueue() { drop(); }
  PartQueue(const PartQueue&) = delete;
  PartQueue& operator=(const PartQueue&) = delete;

  // Reader side. Waits while the bytes queued are at their limit; throws
  // the helper's failure.
  void wait_for_room();
  // Queues `message` once there is room for it; throws the helper's failure
  // (a kBytes message's hold is then given back).
  void post(PartMessage message);
  // No more messages; with `drain` false the helper drops what is queued.
  void close(bool drain);
  // Throws the helper's failure, if any.
  void check() const;
  std::exception_ptr failure() const;
  // Closed without draining: the helper must drop what is left.
  bool dropped() const;

  // Helper side. The next message; false once the queue is closed and
  // drained, or closed without draining.
  bool take(PartMessage& message);
  // The helper failed: the reader stops at its next wait.
  void fail(std::exception_ptr failure);
  // Gives back the holds of every message not taken.
  void drop();

 private:
  // Enough queued for a waiting helper to be worth waking.
  bool batch_ready() const;
  BlockPool& pool_;
  const std::uint64_t lookahead_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PartMessage> queue_;
  std::uint64_t queued_bytes_ = 0;  // in messages not taken
  // Who waits for the other: woken only when a batch is worth it.
  bool producer_waiting_ = false;
  bool consumer_waiting_ = false;
  bool closed_ = false;
  bool dropping_ = false;
  std::exception_ptr failure_;
};

// The whole file's hash on a thread of its own: one stream, at the
// single-stream kernel's full speed. The reader hands over every byte of
// the file in order, adjacent spans of one block as one, and runs ahead by
// at most `lookahead` bytes.
class WholeFileStream {
 public:
  WholeFileStream(BlockPool& pool, std::uint64_t lookahead);
  // Stops the thread; what it has not hashed is dropped.
  ~WholeFileStream();
  WholeFileStream(const WholeFileStream&) = delete;
  WholeFileStream& operator=(const WholeFileStream&) = delete;

  // Waits while the bytes not yet hashed are at their limit.
  void wait_for_room() { queue_.wait_for_room(); }
  // Bytes [begin, end) of `block` are the file's next bytes.
  void add(ReadBlock* block, std::size_t begin, std::size_t end);
  // Nothing more is added from `block`: its span goes over now.
  void done_with(ReadBlock* block);
  // Every byte hashed: the whole file's digest.
  std::string finish();

 private:
  void flush();
  void hash();

  BlockPool& pool_;
  PartQueue queue_;
  Span pending_;  // held, not yet handed over
  Sha256 sha_;
  std::thread thread_;
};

}  // namespace orvane

// Staging as a pipeline: the calling thread reads the file once and hashes
// all of it; the parts' own hashes run on one helper thread behind it, fed
// through a bounded hand-off of read blocks; flusher threads behind the
// helper write the objects of parts held in memory, flush several at once
// and rename them in order, so that the disk's work overlaps the hashing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/call_progress.h"
#include "io/direct_writer.h"
#include "os/full_message_error.h"
#include "io/read_buffer.h"
#include "sha256/sha256.h"
#include "sha256/sha256_paired.h"
#include "store/object_store.h"
#include "store/staged_part.h"

namespace orvane {

// Finds the parts of a byte stream by their content, on the helper's side.
class PartCutter {
 public:
  virtual ~PartCutter() = default;
  struct Scan {
    std::size_t consumed;  // bytes taken from the buffer
    bool boundary;         // a part ends right after them
  };
  virtual Scan scan(const std::uint8_t* data, std::size_t length) = 0;
  // Names the part starting at `offset` in messages.
  virtual std::string describe(std::uint64_t offset) const = 0;
};

struct StagingSettings {
  std::filesystem::path objects_dir;
  std::string path_text;  // the input, for messages
  // Where a part that outgrows memory continues: objects_dir/<prefix>...
  std::string temp_prefix;
  std::atomic<std::uint64_t>* temp_counter = nullptr;
  // A part holding more bytes than this continues in a temporary file.
  std::uint64_t spill_above = 0;
  // The most bytes a part holds in memory; the reader runs ahead by two
  // parts of this size at most (within 2 and 32 MiB).
  std::uint64_t part_bytes = 0;
  // False: everything runs on the calling thread, one part after the other.
  bool threaded = true;
  // With a cutter the parts are the pieces between its cuts: the reader
  // begins the first part, adds every byte, and ends the last part; the
  // offsets passed are then ignored.
  PartCutter* cutter = nullptr;
  // Polled once per part: a call of many tiny parts stops between them.
  CallProgress progress;
};

// Whether staging a file of `size` bytes pays for a helper thread: not for
// small files, and never when the caller allows one thread.
bool staging_is_threaded(std::uint64_t size);

class StagingPipeline {
 public:
  struct Block;

  StagingPipeline(StagingSettings settings, StagingResult& result);
  StagingPipeline(const StagingPipeline&) = delete;
  StagingPipeline& operator=(const StagingPipeline&) = delete;
  // Drops the part in progress and whatever the helper has not published.
  ~StagingPipeline();

  // Runs read_all(*this) on the calling thread. When it fails, the parts it
  // completed are still published, so that an earlier part's failure is the
  // one that propagates, as in a sequential pass. An interrupt stops the
  // helper at once instead.
  template <class ReadAll>
  std::string run(ReadAll&& read_all) {
    try {
      read_all(*this);
    } catch (...) {
      abandon(std::current_exception());
    }
    return finish();
  }

  // Reader side. A block of kReadChunk bytes to read into; waits while the
  // bytes in flight are at their limit. Several parts may share a block.
  Block* block();
  std::uint8_t* data(Block* block) const;
  // Done reading from `block`; the helper may still hold parts of it.
  void release(Block* block);

  // Where a part's bytes wait until its hash is known.
  enum class Holding {
    kMemoryUpToCap,  // in memory, in a temporary file once above the cap
    kTemporaryFile,  // known to outgrow memory
    kMemory,         // small and known already
  };
  // The next part starts; `what` names it in messages ("layer 'x'").
  void begin_part(std::string what, Holding holding = Holding::kMemoryUpToCap);
  // Bytes [begin, end) of `block` are the next bytes of the current part.
  void add(Block* block, std::size_t begin, std::size_t end);
  // The same for bytes that are not in a block (copied into blocks).
  void add_copy(const std::uint8_t* data, std::size_t length);
  // Bytes of the file outside every part.
  void skip(const std::uint8_t* data, std::size_t length);
  // The current part ends; it starts at `offset` of the file and is called
  // `name`, or by its hash when there is none.
  void end_part(std::optional<std::string> name, std::uint64_t offset);

 private:
  struct Span {
    Block* block;
    std::size_t begin;
    std::size_t end;
  };
  struct Message {
    enum Kind { kBegin, kBytes, kEnd } kind = kBegin;
    Span span = {};
    Holding holding = Holding::kMemoryUpToCap;
    std::optional<std::string> name;
    std::uint64_t offset = 0;
    std::string what;
  };
  // Spans of blocks kept until their bytes are written; released on every
  // way out.
  class HeldSpans {
   public:
    HeldSpans() = default;
    HeldSpans(StagingPipeline* owner, std::vector<Span> spans) : owner_(owner), spans_(std::move(spans)) {}
    HeldSpans(HeldSpans&& other) noexcept
        : owner_(other.owner_), spans_(std::exchange(other.spans_, {})) {}
    HeldSpans& operator=(HeldSpans&& other) noexcept;
    ~HeldSpans() { release(); }
    const std::vector<Span>& spans() const { return spans_; }
    void release();

   private:
    StagingPipeline* owner_ = nullptr;
    std::vector<Span> spans_;
  };

  // The part the helper is building.
  struct Part {
    std::unique_ptr<Sha256> hash;  // none when the reader hashes it
    std::vector<Span> held;
    std::uint64_t held_bytes = 0;
    std::uint64_t size = 0;
    bool may_spill = true;
    bool spilling = false;
    std::uint64_t unhinted = 0;  // written to `temp` since its writeback last started
    PendingObject temp;
  };

  // A finished part; its object, when it has to be written, waits for its
  // flush and rename while the next parts are written.
  struct Finished {
    StagedPart part;
    PendingObject temp;  // open while the flush and rename are to come
    // Threaded: a part held in memory whose object a flusher writes into
    // `temp` before its flush, from these spans.
    bool unwritten = false;
    HeldSpans spans;
    std::string flush_failure;
    // Threaded: where the object is on its way to the store.
    enum State { kWaiting, kFlushing, kFlushed, kPresent, kFailed } state = kWaiting;
    std::exception_ptr failure;  // kFailed
    std::uint64_t bytes = 0;     // counted against the flushers' limit
  };
  // A flusher's step for a waiting object: writes it when it is still in
  // memory, then flushes it; kFlushed, or kPresent when the store has it.
  Finished::State write_and_flush(Finished& finished, std::optional<DirectWriter>& writer);

  // Threaded: the helper's side of the flusher. Queues a finished part
  // behind the earlier ones; waits while the objects not yet flushed are at
  // their limit; throws the flusher's failure.
  void hand_over(Finished finished);
  // Waits until the flusher has published everything handed over.
  void wait_for_flusher();
  // Stops the flushers; with `drain`, after they have published what they
  // have, flushing the directories they renamed objects into. Their
  // failure, if any.
  std::exception_ptr stop_flusher(bool drain);
  void flush_work();
  void check_flusher();

  void post(Message message);
  void work();
  void handle(Message& message);
  void take_bytes(const Span& span);
  void take_part_bytes(Block* block, std::size_t begin, std::size_t end);
  void start_part(std::string what, Holding holding);
  void hold(Block* block);
  void spill();
  void publish_part(std::optional<std::string> name, std::uint64_t offset);
  void drop_part();
  // Flushes and renames the part's object unless the store has it, and
  // records the part.
  void publish_finished(Finished& finished);
  // Not threaded: publishes finished parts, oldest first, until at most
  // `keep` wait.
  void retire(std::size_t keep);
  // After a failure: the parts finished before it are still published; a
  // failure doing so is the earlier one and replaces `failure`.
  std::exception_ptr settle(std::exception_ptr failure);
  void unhold(Block* block);
  OsError write_failed(int error) const;
  [[noreturn]] void abandon(std::exception_ptr failure);
  std::string finish();
  void stop_helper(bool drain);
  void check_helper();

  const StagingSettings settings_;
  StagingResult& result_;
  const std::uint64_t lookahead_;

  // Threaded: the whole file's hash, on the reader's side only.
  Sha256 whole_;
  // Not threaded: the whole file and the current part, interleaved.
  PairedSha256 paired_;

  // Helper side only (the calling thread when not threaded).
  Part part_;
  std::string part_what_;
  std::uint64_t part_offset_ = 0;  // with a cutter
  std::deque<Finished> finished_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Block>> blocks_;  // every block made so far
  std::vector<Block*> free_;
  std::deque<Message> queue_;
  std::uint64_t queued_bytes_ = 0;  // in kBytes messages the helper has not taken
  bool stopping_ = false;  // the reader has posted its last message
  bool dropping_ = false;  // the helper must discard what is still queued
  std::exception_ptr helper_failure_;
  std::atomic<bool> helper_failed_{false};
  std::thread helper_;

  // The renaming flusher's (the calling thread's when not threaded).
  DirectoryFlushes directories_;

  std::mutex flush_mutex_;
  std::condition_variable flush_changed_;
  // Handed over and not yet published, oldest first; only the flusher that
  // renames takes the oldest out, so the others' stay where they are.
  std::deque<Finished> flush_queue_;
  std::size_t next_flush_ = 0;  // the objects before it are taken for their flush
  bool renaming_ = false;       // a flusher publishes the oldest
  std::uint64_t unflushed_bytes_ = 0;
  std::size_t unflushed_ = 0;
  std::uint64_t unwritten_bytes_ = 0;  // of those, still in blocks
  bool flush_closing_ = false;   // the helper hands over nothing more
  bool flush_dropping_ = false;  // the flushers must publish nothing more
  std::exception_ptr flush_failure_;
  std::atomic<bool> flush_failed_{false};
  std::vector<std::thread> flushers_;
};

}  // namespace orvane

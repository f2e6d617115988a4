// Staging as a pipeline: the calling thread reads the file once; a helper
// thread behind it, fed through a bounded hand-off of read blocks
// (block_handoff.h), hashes the parts, keeps each part's bytes
// (part_bytes.h) until its hash is known and hands the part to the object
// writer (object_writer.h), whose flushers put it into the store while the
// helper goes on. With a pool of more than two workers the whole file's hash
// runs alone on a thread of its own, one stream at its full speed, fed the
// read blocks in file order; the helper hashes the parts beside it and the
// reader finds the parts' ends (a cutter's scan; from four workers, a large
// file's stretches are cut ahead on the pool while the reader reads on, and
// the reader only carries its cut into each). With two workers, where the
// backend hashes two streams at once, the helper hashes the whole file beside
// each part, and the reader finds the ends; elsewhere the reader hashes the
// whole file and the helper finds the ends. Without a helper thread the
// calling thread does each step in turn, and the writer has no flushers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sha256/sha256.h"
#include "sha256/sha256_paired.h"
#include "store/block_handoff.h"
#include "store/object_writer.h"
#include "store/part_bytes.h"
#include "store/staged_part.h"
#include "store/staging_setup.h"

namespace orvane {

class StagingPipeline {
 public:
  StagingPipeline(StagingSettings settings, StagingResult& result);
  StagingPipeline(const StagingPipeline&) = delete;
  StagingPipeline& operator=(const StagingPipeline&) = delete;
  // Drops the part in progress and whatever is not published.
  ~StagingPipeline();

  // Runs read_all(*this) on the calling thread and returns the whole file's
  // hash. When it fails, the parts it completed are still published, so that
  // an earlier part's failure is the one that propagates, as in a sequential
  // pass. An interrupt stops the helper at once instead.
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
  ReadBlock* block();
  std::uint8_t* data(ReadBlock* block) const { return BlockPool::data(block); }
  // Done reading from `block`; the helper may still hold parts of it.
  void release(ReadBlock* block);

  // The next part starts; `what` names it in messages ("layer 'x'").
  void begin_part(std::string what, Holding holding = Holding::kMemoryUpToCap);
  // Bytes [begin, end) of `block` are the next bytes of the current part.
  void add(ReadBlock* block, std::size_t begin, std::size_t end);
  // The same for bytes that are not in a block (copied into blocks).
  void add_copy(const std::uint8_t* data, std::size_t length);
  // Bytes [begin, end) of `block` are bytes of the file outside every part.
  void skip(ReadBlock* block, std::size_t begin, std::size_t end);
  // The current part ends; it starts at `offset` of the file and is called
  // `name`, or by its hash when there is none.
  void end_part(std::optional<std::string> name, std::uint64_t offset);

 private:
  // Threaded: hands the message to the helper; otherwise handles it now.
  void post(PartMessage message);
  // The reader's cutter: posts the bytes, ending and beginning parts at its cuts.
  void cut(ReadBlock* block, std::size_t begin, std::size_t end);
  // The current part ends at the reader's cut and the next begins.
  void part_cut();
  // Cutting ahead: holds the bytes for the stretch being filled; a full
  // stretch goes to the pool, and those cut are joined and posted.
  void hold_for_cut(ReadBlock* block, std::size_t begin, std::size_t end);
  // Joins the oldest stretch cut ahead and posts its bytes.
  void post_next_stretch();
  // Every byte held is cut and posted: the stretches ahead, then the bytes
  // of the one being filled, in order.
  void cut_held();
  // Drops what is held for cutting, waiting for any cut under way.
  void drop_held();
  void post_end(std::optional<std::string> name, std::uint64_t offset);
  void post_bytes(PartMessage::Kind kind, ReadBlock* block, std::size_t begin, std::size_t end);
  void work();
  void handle(PartMessage& message);
  // Bytes of the current part, cut into parts first when there is a cutter.
  void take_bytes(const Span& span);
  void take_part_bytes(ReadBlock* block, std::size_t begin, std::size_t end);
  void start_part(std::string what, Holding holding);
  void spill();
  // The part is complete: its hash names its object, which goes to the writer.
  void finish_part(std::optional<std::string> name, std::uint64_t offset);
  // After a failure: the parts finished before it are still published; a
  // failure doing so is the earlier one and replaces `failure`.
  std::exception_ptr settle(std::exception_ptr failure);
  [[noreturn]] void abandon(std::exception_ptr failure);
  std::string finish();
  void stop_helper(bool drain);

  const StagingSettings settings_;
  // Threaded with spare workers: the whole file's hash has a thread of its own.
  const bool whole_thread_;
  // Threaded, with a two-stream kernel and no spare workers: the helper
  // hashes both streams.
  const bool paired_helper_;
  // The reader runs the cutter (threaded with a whole-file thread or paired
  // hashing); otherwise the side that hashes the parts does.
  const bool cut_on_reader_;
  // The reader cuts a large file's stretches ahead on the pool, with
  // a CPU to spare beside its own, the whole file's and the helper's
  // (stretch 0 when it cuts every byte itself).
  const PartCutter::AheadSpan ahead_;
  BlockPool blocks_;
  PartQueue queue_;
  std::unique_ptr<WholeFileStream> whole_stream_;  // with a whole-file thread

  // Threaded without paired hashing or a whole-file thread: the whole
  // file's hash, on the reader's side.
  Sha256 whole_;
  // The whole file and the current part, interleaved: the helper's when
  // paired, the calling thread's when not threaded.
  PairedSha256 paired_;

  // The reader's, when it cuts: where the current part started, and its bytes so far.
  std::uint64_t cut_offset_ = 0;
  std::uint64_t cut_size_ = 0;
  // Cutting ahead: stretches being cut, in file order, each holding its
  // bytes (released after the cut that reads them is over), and the one
  // being filled.
  struct HeldStretch {
    std::uint64_t from = 0;
    HeldSpans spans;
    std::unique_ptr<PartCutter::Stretch> cut;
  };
  std::deque<HeldStretch> stretches_;
  HeldSpans filling_{&blocks_, {}};
  std::uint64_t filling_size_ = 0;
  std::uint64_t added_ = 0;  // bytes given to the reader's cut, the last filling_size_ of them held

  // Helper side (the calling thread when not threaded).
  std::unique_ptr<Sha256> part_hash_;  // threaded, not paired
  PartBytes part_;
  std::uint64_t part_offset_ = 0;  // with a cutter on this side
  ObjectWriter writer_;

  std::thread helper_;
};

}  // namespace orvane

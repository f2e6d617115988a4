// The bytes of the part being staged, kept until its hash names its object:
// held in the read blocks they arrived in, or, once they outgrow memory, in
// a temporary file in the store that the rest of the part streams into.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/os_error.h"
#include "store/block_handoff.h"
#include "store/object_store.h"

namespace orvane {

// Where a part that outgrows memory continues: objects_dir/<prefix>...
struct SpillFiles {
  std::filesystem::path objects_dir;
  std::string prefix;
  std::atomic<std::uint64_t>* counter = nullptr;
};

class PartBytes {
 public:
  // `path_text` names the input in messages. With `background`, a thread of
  // its own writes a spilled part's bytes, so that the caller goes on hashing
  // meanwhile (a restaging writes such a part only to find it stored); the
  // caller waits while it has more than `max_queued` bytes still to write.
  PartBytes(BlockPool& pool, SpillFiles spill_files, std::string path_text, bool background = false,
            std::uint64_t max_queued = kDefaultMaxQueued)
      : pool_(pool),
        spill_files_(std::move(spill_files)),
        path_text_(std::move(path_text)),
        background_(background),
        max_queued_(max_queued) {}

  static constexpr std::uint64_t kDefaultMaxQueued = 8 << 20;
  PartBytes(const PartBytes&) = delete;
  PartBytes& operator=(const PartBytes&) = delete;
  ~PartBytes();

  // A new, empty part, named `what` in messages ("layer 'x'"); with
  // `may_spill` false it stays in memory whatever its size.
  void start(std::string what, bool may_spill);
  // The part's next bytes. True when the bytes held in memory have just
  // outgrown `cap`: the caller then spills the part.
  bool add(ReadBlock* block, std::size_t begin, std::size_t end, std::uint64_t cap);
  // The bytes held so far go into a temporary file, and so will the rest.
  // Without one (a read-only store, say) the part is still measured: the
  // call only fails if its object turns out to be missing.
  void spill();

  const std::string& what() const { return what_; }
  std::uint64_t size() const { return size_; }
  bool spilled() const { return spilled_; }
  // Waits until every byte given is in a spilled part's file; throws what a
  // failed write said. Before file().
  void finish_writes();
  // A spilled part's file, written; not open when it could not be created.
  PendingObject& file() { return file_; }
  // What a part in memory holds, handed over.
  HeldSpans take_spans();
  // Forgets the part: its file removed, its blocks given back.
  void drop();

 private:
  OsError write_failed(int error) const;
  // Into the file, now or by the writer thread; takes over the span's hold.
  void write_span(const Span& span);
  void write_queued();
  // The writer thread's queue emptied, what it holds given back.
  void cancel_writes();

  BlockPool& pool_;
  const SpillFiles spill_files_;
  const std::string path_text_;
  std::string what_;
  std::vector<Span> held_;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t size_ = 0;
  bool may_spill_ = true;
  bool spilled_ = false;
  std::uint64_t unhinted_ = 0;  // written to `file_` since its writeback last started
  PendingObject file_;

  bool background_;
  const std::uint64_t max_queued_;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Span> queued_;  // each held
  std::uint64_t queued_bytes_ = 0;
  bool writing_ = false;  // the writer thread has taken a span
  bool stopping_ = false;
  int write_error_ = 0;  // of the first failed write; nothing is written after it
};

}  // namespace orvane

// Puts the objects of staged parts into the store, in file order: writes
// the bytes of a part still in memory into its object's temporary file,
// flushes the file to stable storage, renames it into place unless the store
// has the object by then, records the part, and at the end flushes the
// directories that gained names. Every object takes this one path.
//
// With flushers, threads of its own do all of it while the caller goes on
// hashing: they write past the page cache where the file system allows it,
// flush several objects at once (a journal commits them together) and rename
// them in file order. Without (one thread in all), the caller writes each
// object as it submits it and the flushes of the last few wait, so that the
// disk works on them while the next parts are read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/call_progress.h"
#include "io/direct_writer.h"
#include "os/platform.h"
#include "store/block_handoff.h"
#include "store/object_store.h"
#include "store/staged_part.h"

namespace orvane {

// A staged part, handed to the writer in file order, and where its bytes are.
struct FinishedObject {
  StagedPart part;
  // In memory, its object still to be written, from `spans`.
  bool unwritten = false;
  HeldSpans spans;
  // In a temporary file already written (a part that outgrew memory).
  PendingObject file;
  // Neither: the store has the object. Otherwise what a failed write or
  // flush says, before the system's reason.
  std::string failure;
};

class ObjectWriter {
 public:
  // Flushers that threaded staging runs: on a disk several objects are
  // written and flushed at once; in memory a flush costs nothing and one
  // thread writes as fast as four, whose writes only take turns with the
  // hashing on the same cores.
  static constexpr unsigned kFlushers = 4;
  static unsigned flushers_for(const std::filesystem::path& objects_dir) {
    return os::in_memory_file_system(objects_dir) ? 1 : kFlushers;
  }

  ObjectWriter(std::filesystem::path objects_dir, unsigned flushers, CallProgress progress, StagingResult& result);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  // Drops whatever was not published.
  ~ObjectWriter();

  // The next object in file order. Waits while too many objects or bytes
  // wait for their flush; throws an earlier object's failure.
  void submit(FinishedObject object);
  // Without flushers: publishes every object waiting, so that a long part
  // streaming into a file leaves none behind it unpublished.
  void publish_waiting();
  // Until every object submitted is in the store; throws the first failure.
  void wait_idle();
  // Throws the first failure, if any.
  void check();
  // Every object submitted published, then the directories that gained
  // names flushed; throws the first failure in file order.
  void finish();
  // After `failure` of a part that was never submitted: the objects before
  // it are still published, and a failure doing so, being earlier, is the
  // one returned.
  std::exception_ptr settle(std::exception_ptr failure);
  // Stops: nothing more is published. Directories are flushed quietly.
  void abandon() noexcept;

 private:
  struct Entry;
  enum class State { kWaiting, kFlushing, kFlushed, kPresent, kFailed };

  // The one place an object's bytes are written: into a temporary file in
  // its shard directory, unless the store has gained the object meanwhile;
  // past the page cache when `direct` and the file system allows it.
  void write(FinishedObject& object, DirectWriter& writer, bool direct);
  // Its bytes on stable storage: kFlushed, or kPresent when the store has
  // the object (the copy is then dropped).
  State flush(FinishedObject& object);
  // A flusher's step: writes a part still in memory, then flushes it.
  State write_and_flush(Entry& entry, DirectWriter& writer);
  // Renames a flushed object into place, unless the store has it by now,
  // and records its part.
  void install(FinishedObject& object, State state);

  // Without flushers: publishes waiting objects, oldest first, until at
  // most `keep` wait.
  void retire(std::size_t keep);

  void flush_work();
  // Stops the flushers; with `drain`, after they have published what they
  // have, flushing the directories they renamed objects into. Their
  // failure, if any.
  std::exception_ptr stop_flushers(bool drain);

  const std::filesystem::path objects_dir_;
  const unsigned flushers_;
  const CallProgress progress_;
  StagingResult& result_;
  DirectoryFlushes directories_;  // the renaming thread's

  // Without flushers: written objects whose flush is still to come.
  std::deque<FinishedObject> waiting_;
  std::optional<DirectWriter> writer_;  // the caller's, made at its first object

  std::mutex mutex_;
  std::condition_variable changed_;
  // Handed over and not yet published, oldest first; only the flusher that
  // renames takes the oldest out, so the others' stay where they are.
  std::deque<Entry> queue_;
  std::size_t next_flush_ = 0;  // the entries before it are taken for their flush
  bool renaming_ = false;       // a flusher publishes the oldest
  std::size_t unflushed_ = 0;   // handed over, not yet published
  std::uint64_t unflushed_bytes_ = 0;
  std::uint64_t unwritten_bytes_ = 0;  // of those, still in read blocks
  bool closing_ = false;               // nothing more is submitted
  bool dropping_ = false;              // nothing more is published
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

}  // namespace orvane

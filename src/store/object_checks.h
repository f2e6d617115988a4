// Each object of a restore checked against its id on a thread pool while
// the reader goes on: small objects a batch at a time in the lanes of a
// multi-buffer hasher, a large one as one stream fed while it is read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pool/thread_pool.h"
#include "sha256/sha256.h"
#include "store/block_handoff.h"

namespace orvane {

// An object's expected id and the offset its bytes start at in the file.
struct CheckedObject {
  std::string id;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

class ObjectChecks {
 public:
  // `damaged(object, got)` throws what an object whose bytes hash to `got`
  // fails with; `failed(offset, failure)` is told of that and of any other
  // failure of a check, at the offset of the object it concerns. Both run on
  // pool workers. The checks hold at most `budget` bytes of blocks at once,
  // a block whole whatever share of it a span covers.
  using Damaged = std::function<void(const CheckedObject&, const std::string&)>;
  using Failed = std::function<void(std::uint64_t, std::exception_ptr)>;
  ObjectChecks(ThreadPool& pool, BlockPool& blocks, std::uint64_t budget, Damaged damaged, Failed failed);
  ~ObjectChecks();
  ObjectChecks(const ObjectChecks&) = delete;
  ObjectChecks& operator=(const ObjectChecks&) = delete;

  // Reader side, in file order: an object begins, bytes of it (each span
  // with a hold the checks take over, also when they throw), it ends.
  void begin(CheckedObject object);
  void bytes(Span span);
  void end();
  // Every object ended goes to the pool, one begun and not ended is dropped
  // unchecked; then every task of the checks ends. Also on the way out of a
  // failure: after this nothing of theirs runs on the pool.
  void finish();

 private:
  struct Stream;
  struct Batch;
  void submit_batch();
  void submit_stream_turn(const std::shared_ptr<Stream>& stream);
  void run_batch(Batch& batch);
  void run_stream(Stream& stream);
  void stream_turn(Stream& stream);
  void verdict(const CheckedObject& object, const std::string& got);
  void wait_for_room(std::uint64_t adding);
  void returned(std::uint64_t bytes);
  template <class Task>
  void enqueue(Task task);

  ThreadPool& pool_;
  BlockPool& blocks_;
  const std::uint64_t budget_;
  const Damaged damaged_;
  const Failed failed_;

  // The object being read: gathered whole into the batch when small,
  // otherwise fed to its stream.
  bool streaming_ = false;
  bool gathering_ = false;  // a small object begun and not ended
  std::unique_ptr<Batch> batch_;
  std::shared_ptr<Stream> stream_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;   // bytes of spans the checks hold
  std::size_t running_ = 0;  // tasks queued or running
};

}  // namespace orvane

// Many items hashed side by side in the lanes of a multi-buffer hasher, in
// batches of consecutive items on a thread pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/call_progress.h"
#include "pool/thread_pool.h"

namespace orvane {

// How one task reaches the bytes of its items, numbered from 0 in its batch.
class LaneItems {
 public:
  virtual ~LaneItems() = default;
  virtual std::size_t count() const = 0;
  virtual std::uint64_t size(std::size_t item) const = 0;
  // Readies `item` for `lane`; false leaves it out, without a digest.
  virtual bool open(unsigned lane, std::size_t item) = 0;
  // `length` bytes at `offset` into the item readied for `lane`; false when
  // fewer came.
  virtual bool read(unsigned lane, std::uint8_t* to, std::size_t length, std::uint64_t offset) = 0;
  // Items already in memory are hashed where they lie: up to `length` bytes
  // at `offset` into the item readied for `lane`, their address in `*at`;
  // the count given (at least 1 when any), or 0 to have them read instead.
  virtual std::size_t view(unsigned /*lane*/, const std::uint8_t** /*at*/, std::size_t /*length*/,
                           std::uint64_t /*offset*/) {
    return 0;
  }
  // The item's last byte is in; `lane` still holds it until this returns.
  virtual void hashed(unsigned lane, std::size_t item, std::string&& hex) = 0;
  // A read came short. True stops the batch at this item: the items before
  // it still finish, since one of them may come short as well.
  virtual bool cut_short(std::size_t item) = 0;
};

// Whether a batch must give up: a batch stops only for a failure before it
// in list order, so the failure a call throws is the first in list order.
class BatchStop {
 public:
  BatchStop(std::shared_ptr<std::atomic<std::uint64_t>> first_failed, std::uint64_t ordinal)
      : first_failed_(std::move(first_failed)), ordinal_(ordinal) {}
  bool operator()() const { return first_failed_->load() < ordinal_; }
  void fail() const;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> first_failed_;
  std::uint64_t ordinal_;
};

// Each item in a lane of its own, a lane refilled with the next item once its
// item is done. Every busy lane reads as much per turn as the shortest
// remainder among them (within bounds), so that lanes stay in step: a lane
// left alone with a long remainder would hash it at one stream's speed.
// False when `stop` ended it early.
bool hash_in_lanes(LaneItems& items, const BatchStop& stop, const CallProgress& progress);

// Items [first, first + count) of a call's list.
struct LaneBatch {
  std::uint64_t ordinal = 0;  // among the call's batches
  std::uint64_t first = 0;
  std::size_t count = 0;
};

namespace lane_batches {

// Batch tasks of one call queued or running at once.
constexpr std::size_t kInFlight = 256;

// Bytes per batch for `total_bytes` on `workers` workers.
std::uint64_t batch_bytes(std::uint64_t total_bytes, std::size_t workers);
// The batch from `first` on: consecutive items up to about `bytes` bytes.
LaneBatch next(std::uint64_t first, std::uint64_t count, std::uint64_t bytes,
               const std::function<std::uint64_t(std::uint64_t)>& size_of);

}  // namespace lane_batches

// Runs items [0, count), `total_bytes` long together, in batches of
// consecutive items on `pool`: small items share a batch, a large one gets a
// task of its own. `size_of` and `make_task` run on the calling thread as
// batches form; `consume` gets each batch's result there, in list order. The
// first failure in list order propagates once every task of the call has
// ended; batches after a failed one skip their work.
template <class Result>
void run_lane_batches(ThreadPool& pool, std::uint64_t count, std::uint64_t total_bytes,
                      const std::function<std::uint64_t(std::uint64_t)>& size_of, const CallProgress& progress,
                      const std::function<std::function<Result(const BatchStop&)>(const LaneBatch&)>& make_task,
                      const std::function<void(const LaneBatch&, Result&&)>& consume) {
  using lane_batches::kInFlight;
  const auto first_failed = std::make_shared<std::atomic<std::uint64_t>>(~std::uint64_t{0});
  const std::uint64_t bytes = lane_batches::batch_bytes(total_bytes, pool.worker_count());
  // A window of tasks ahead of the one awaited keeps every worker busy.
  // Allocated up front so that no future can be lost to an allocation
  // failure after its task started.
  std::vector<std::future<Result>> ring(kInFlight);
  std::vector<LaneBatch> batches(kInFlight);
  std::uint64_t next = 0;
  std::uint64_t submitted = 0;
  std::uint64_t consumed = 0;
  try {
    while (next < count || consumed < submitted) {
      progress.poll();
      if (next < count && submitted - consumed < kInFlight) {
        LaneBatch& batch = batches[submitted % kInFlight];
        batch = lane_batches::next(next, count, bytes, size_of);
        batch.ordinal = submitted;
        next += batch.count;
        const BatchStop stop(first_failed, submitted);
        ring[submitted % kInFlight] = pool.enqueue([work = make_task(batch), stop]() -> Result {
          if (stop()) return Result();
          try {
            return work(stop);
          } catch (...) {
            stop.fail();
            throw;
          }
        });
        ++submitted;
      } else {
        Result result = ring[consumed % kInFlight].get();
        consume(batches[consumed % kInFlight], std::move(result));
        ++consumed;
      }
    }
  } catch (...) {
    BatchStop(first_failed, 0).fail();
    // Every task of this call ends before the failure leaves it.
    for (auto& future : ring) {
      if (future.valid()) future.wait();
    }
    throw;
  }
}

}  // namespace orvane

/*
 * Finds a stretch's cuts from pieces already in memory, either on a pool worker or inside the
 * joining call. Both sides hold one shared state whose atomic stage decides who cuts: whoever
 * moves it from queued to running does the work, and the other waits or does nothing. Joining then
 * carries the caller's cutter through the same bytes against those cuts.
 */
#include "cdc/stretch_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "cdc/parallel_cuts.h"
#include "pool/thread_pool.h"

namespace orvane {
namespace {

class PieceInput final : public CutInput {
 public:
  PieceInput(std::vector<StretchAhead::Piece> pieces, std::uint64_t from) : pieces_(std::move(pieces)), from_(from) {}
  bool each_piece(std::uint64_t from, std::uint64_t to, const Use& use) override {
    std::uint64_t at = from_;
    for (const StretchAhead::Piece& p : pieces_) {
      const std::uint64_t end = at + p.size;
      // With pieces of 10 and 20 bytes from offset 100, the range [105, 115) passes 5 bytes from
      // index 5 of the first, then 5 from the start of the second.
      if (end > from && at < to) {
        const std::uint64_t begin = std::max(at, from);
        const std::uint64_t stop = std::min(end, to);
        if (!use(p.data + (begin - at), static_cast<std::size_t>(stop - begin))) return true;
      }
      at = end;
    }
    return true;
  }
  std::uint64_t end() const {
    std::uint64_t at = from_;
    for (const StretchAhead::Piece& p : pieces_) at += p.size;
    return at;
  }

 private:
  std::vector<StretchAhead::Piece> pieces_;
  std::uint64_t from_;
};

}  // namespace

struct StretchAhead::Shared {
  enum Stage : int { kQueued, kRunning, kDone, kDropped };

  // `to` is computed from `input`, so `input` must stay declared before it.
  Shared(const CdcCutter& like, std::vector<Piece> pieces, std::uint64_t from)
      : input(std::move(pieces), from), start(like), to(input.end()) {
    start.begin_chunk_at(from);
  }

  bool claim() {
    int queued = kQueued;
    return stage.compare_exchange_strong(queued, kRunning);
  }

  void run() noexcept {
    try {
      own = cut_stretch(start, input, to);
    } catch (...) {
      // Kept for join to rethrow on its caller's thread; leaving this noexcept function would
      // terminate the process.
      error = std::current_exception();
    }
    // Storing under the mutex keeps a waiter from testing the stage, missing the notify and then
    // sleeping forever.
    std::lock_guard<std::mutex> lock(mutex);
    stage.store(kDone);
    done.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return stage.load() == kDone; });
  }

  PieceInput input;
  CdcCutter start;
  const std::uint64_t to;
  StretchCuts own;
  std::exception_ptr error;
  std::atomic<int> stage{kQueued};
  std::mutex mutex;
  std::condition_variable done;
};

StretchAhead::StretchAhead(const CdcCutter& like, std::vector<Piece> pieces, std::uint64_t from, ThreadPool& pool)
    : shared_(std::make_shared<Shared>(like, std::move(pieces), from)) {
  try {
    // The task keeps only the shared state: one that starts after the
    // stretch is gone finds it dropped and touches no byte.
    pool.enqueue([shared = shared_] {
      if (shared->claim()) shared->run();
    });
  } catch (...) {
    // Joining cuts it then.
  }
}

StretchAhead::~StretchAhead() {
  // On failure the exchange writes the stage it found into `queued`, so a finished cut needs no
  // wait.
  int queued = Shared::kQueued;
  if (!shared_->stage.compare_exchange_strong(queued, Shared::kDropped) && queued == Shared::kRunning) shared_->wait();
}

bool StretchAhead::ready() const { return shared_->stage.load() == Shared::kDone; }

void StretchAhead::join(CdcCutter& cutter, std::vector<std::uint64_t>& cuts) {
  Shared& s = *shared_;
  if (s.claim()) {
    s.run();
  } else {
    s.wait();
  }
  if (s.error) std::rethrow_exception(s.error);
  join_stretch(cutter, s.input, s.to, s.own, cuts);
}

}  // namespace orvane

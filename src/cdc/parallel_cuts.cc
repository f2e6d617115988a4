#include "cdc/parallel_cuts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pool/thread_pool.h"

namespace orvane {
namespace {

using Offsets = std::vector<std::uint64_t>;

constexpr std::size_t kNone = ~std::size_t{0};
// Below this a stretch costs more in tasks and meeting points than it saves.
constexpr std::uint64_t kMinStretch = 4u << 20;
// A stretch cut ahead is held in memory until it is joined.
constexpr std::uint64_t kMaxAheadStretch = 32u << 20;
// Stretches per worker: enough that a slow worker does not hold the rest up.
constexpr std::uint64_t kStretchesPerWorker = 4;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// The carried-over cut meets a stretch's own about one minimum and up to two
// average chunks past the stretch's start.
std::uint64_t meeting_span(const CdcCutter& cutter) {
  return saturating_add(cutter.min_chunk(), saturating_mul(2, saturating_add(cutter.mask(), 1)));
}

// Where all of a stretch is cut on the pool, its meeting span must stay a
// small share of it.
std::uint64_t stretch_floor(const CdcCutter& cutter) {
  return std::max(kMinStretch, saturating_mul(8, meeting_span(cutter)));
}

// Jobs [0, count) on the pool's workers and the calling thread, which never
// waits for a job that nobody has begun: safe on one of the pool's own
// workers too. A failed job keeps the ones not yet begun from running; the
// first failure in job order is rethrown once every job begun has ended.
class Jobs {
 public:
  static void run(ThreadPool* pool, std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    const auto jobs = std::make_shared<Jobs>(count, job);
    const std::size_t helpers = pool == nullptr ? 0 : std::min<std::size_t>(count - 1, pool->worker_count());
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        pool->enqueue([jobs] { jobs->work(); });
      } catch (...) {
        break;  // the calling thread does what no worker took
      }
    }
    jobs->work();
    std::unique_lock<std::mutex> lock(jobs->mutex_);
    jobs->all_ended_.wait(lock, [&] { return jobs->ended_ == count; });
    for (const std::exception_ptr& e : jobs->errors_) {
      if (e) std::rethrow_exception(e);
    }
  }

  Jobs(std::size_t count, const std::function<void(std::size_t)>& job) : count_(count), job_(job), errors_(count) {}

 private:
  void work() {
    // A task that starts after the call has returned claims nothing and
    // never touches the job.
    for (std::size_t i; (i = next_.fetch_add(1)) < count_;) {
      std::exception_ptr error;
      if (!failed_.load()) {
        try {
          job_(i);
        } catch (...) {
          error = std::current_exception();
          failed_.store(true);
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      errors_[i] = std::move(error);
      if (++ended_ == count_) all_ended_.notify_all();
    }
  }

  const std::size_t count_;
  const std::function<void(std::size_t)>& job_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable all_ended_;
  std::size_t ended_ = 0;
  std::vector<std::exception_ptr> errors_;
};

// Cuts [from, to) with `cutter`, standing at from; `on_cut` gets each
// boundary and returns false to stop there. False when the input came short.
template <class OnCut>
bool cut_range(CdcCutter& cutter, CutInput& input, std::uint64_t from, std::uint64_t to, bool first_pass,
               OnCut&& on_cut) {
  return input.each_piece(from, to, [&](const std::uint8_t* data, std::size_t length) {
    for (std::size_t done = 0; done < length;) {
      const CdcCutter::Scan s = cutter.scan(data + done, length - done);
      done += s.consumed;
      if (s.boundary && !on_cut(cutter.pos())) return false;
    }
    // Cutting again counts as nothing, but still lets a stop be seen.
    input.scanned(first_pass ? length : 0);
    return true;
  });
}

// The cut carried into a stretch from the state at its start, up to where it
// meets the stretch's own cut.
struct Carried {
  Offsets cuts;                  // before the meeting point
  std::size_t meets_at = kNone;  // index of the first own cut it shares
  std::optional<CdcCutter> end;  // the state at the stretch's end where they never meet
  bool complete = false;
};

Carried carry(CdcCutter cutter, CutInput& input, std::uint64_t from, std::uint64_t to, const Offsets& own) {
  Carried c;
  // A cut right at the stretch's start is where its own cut began.
  if (cutter.chunk_start() == from) {
    c.meets_at = 0;
    c.complete = true;
    return c;
  }
  std::size_t j = 0;
  c.complete = cut_range(cutter, input, from, to, false, [&](std::uint64_t p) {
    while (j < own.size() && own[j] < p) ++j;
    if (j < own.size() && own[j] == p) {
      c.meets_at = j;
      return false;
    }
    c.cuts.push_back(p);
    return true;
  });
  if (c.meets_at == kNone) c.end = cutter;
  return c;
}

// Takes what `c` found: true when it met the stretch's own cut, whose
// state at the stretch's end is then the cutter's.
bool take_carried(CdcCutter& cutter, Carried& c, const StretchCuts& own, Offsets& cuts) {
  cuts.insert(cuts.end(), c.cuts.begin(), c.cuts.end());
  if (c.meets_at == kNone) {
    cutter = *c.end;
    return false;
  }
  cuts.insert(cuts.end(), own.cuts.begin() + static_cast<std::ptrdiff_t>(c.meets_at), own.cuts.end());
  cutter = *own.end;
  return true;
}

// The whole buffer at once.
class MemoryInput final : public CutInput {
 public:
  MemoryInput(const std::uint8_t* data, std::uint64_t base) : data_(data), base_(base) {}
  bool each_piece(std::uint64_t from, std::uint64_t to, const Use& use) override {
    use(data_ + (from - base_), static_cast<std::size_t>(to - from));
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t base_;
};

}  // namespace

StretchCuts cut_stretch(CdcCutter cutter, CutInput& input, std::uint64_t to) {
  StretchCuts s;
  s.complete = cut_range(cutter, input, cutter.pos(), to, true, [&s](std::uint64_t p) {
    s.cuts.push_back(p);
    return true;
  });
  s.end = cutter;
  return s;
}

bool join_stretch(CdcCutter& cutter, CutInput& input, std::uint64_t to, const StretchCuts& own, Offsets& cuts) {
  Carried c = carry(cutter, input, cutter.pos(), to, own.cuts);
  if (!c.complete) return false;
  take_carried(cutter, c, own, cuts);
  return true;
}

std::uint64_t ahead_stretch_bytes(const CdcCutter& cutter, std::uint64_t size) {
  if (size < parallel_cut_threshold(cutter)) return 0;
  // Only the meeting is cut on the reader's side, about half the span (2
  // MiB at the default sizes): four spans keep that a small share.
  std::uint64_t stretch = std::max(kMinStretch, saturating_mul(4, meeting_span(cutter)));
  if (stretch > kMaxAheadStretch) return 0;
  // Runs that cut only at the maximum meet at once where a stretch starts a
  // whole number of maximum chunks after the run's first cut.
  if (cutter.max_chunk() <= stretch / 2) stretch -= stretch % cutter.max_chunk();
  return stretch;
}

std::uint64_t parallel_cut_threshold(const CdcCutter& cutter) { return saturating_mul(2, stretch_floor(cutter)); }

bool cuts_in_parallel(const CdcCutter& cutter, std::uint64_t length, const ThreadPool* pool) {
  return pool != nullptr && pool->worker_count() >= 2 && length >= parallel_cut_threshold(cutter);
}

bool cut_parallel(CdcCutter& cutter, CutInput& input, std::uint64_t length, Offsets& cuts, ThreadPool* pool) {
  const std::uint64_t from = cutter.pos();
  const auto keep = [&cuts](std::uint64_t p) {
    cuts.push_back(p);
    return true;
  };
  if (!cuts_in_parallel(cutter, length, pool)) return cut_range(cutter, input, from, from + length, true, keep);

  std::uint64_t count =
      std::min<std::uint64_t>(length / stretch_floor(cutter), kStretchesPerWorker * pool->worker_count());
  std::uint64_t stretch = length / count;
  // Where only the maximum cuts (long runs of one byte), the cuts fall every
  // max_chunk from where the run began: stretches that many apart meet at
  // once when the run began at `from`.
  if (cutter.max_chunk() <= stretch / 8) {
    stretch -= stretch % cutter.max_chunk();
    count = length / stretch;
  }
  const auto start = [&](std::uint64_t k) { return from + k * stretch; };
  const auto end = [&](std::uint64_t k) { return k + 1 == count ? from + length : start(k + 1); };

  std::vector<StretchCuts> own(count);
  Jobs::run(pool, count, [&](std::size_t k) {
    CdcCutter c = cutter;
    if (k > 0) c.begin_chunk_at(start(k));
    own[k] = cut_stretch(c, input, end(k));
  });
  for (const StretchCuts& o : own) {
    if (!o.complete) return false;
  }

  // Carried from each stretch's own end, which is the true state wherever
  // the stretch before met its own cut: almost everywhere.
  std::vector<Carried> carried(count);
  Jobs::run(pool, count - 1, [&](std::size_t i) {
    carried[i + 1] = carry(*own[i].end, input, start(i + 1), end(i + 1), own[i + 1].cuts);
  });

  cuts.insert(cuts.end(), own[0].cuts.begin(), own[0].cuts.end());
  CdcCutter state = *own[0].end;
  bool carried_holds = true;
  for (std::uint64_t k = 1; k < count; ++k) {
    Carried c = carried_holds ? std::move(carried[k]) : carry(state, input, start(k), end(k), own[k].cuts);
    if (!c.complete) return false;
    carried_holds = take_carried(state, c, own[k], cuts);
  }
  cutter = state;
  return true;
}

void scan_parallel(CdcCutter& cutter, const std::uint8_t* data, std::size_t length, std::vector<std::uint64_t>& cuts,
                   ThreadPool* pool) {
  MemoryInput input(data, cutter.pos());
  cut_parallel(cutter, input, length, cuts, pool);
}

}  // namespace orvane

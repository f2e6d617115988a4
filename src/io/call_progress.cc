#include "io/call_progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "os/platform.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCheckBytes = std::uint64_t{64} << 20;
// Half the 100 ms a caller may wait, leaving room for a check that has to
// wait for the interpreter lock.
constexpr auto kCheckInterval = std::chrono::milliseconds(50);
// Below this, a call ends in well under a check interval on any backend, so
// a thread of its own would cost more than it saves.
constexpr std::uint64_t kInlineBytes = std::uint64_t{8} << 20;
// More pieces than this may take longer than a check interval whatever their
// bytes: each costs an open, a task or an object's publishing.
constexpr std::uint64_t kInlinePieces = 16;

}  // namespace

const char* const kForkedCallMessage = "Cannot continue a call in a forked child process";

struct CallProgress::State {
  State(CallCheck* c, std::uint64_t total_bytes, unsigned pass_count)
      : check(c), total(total_bytes), passes(std::max(pass_count, 1u)) {}

  std::uint64_t reported() const {
    const std::uint64_t bytes = done.load(std::memory_order_relaxed) / passes;
    const std::uint64_t t = total.load(std::memory_order_acquire);
    return t == kUnknownTotal || t == kTotalLater ? bytes : std::min(bytes, t);
  }
  std::uint64_t shown_total() const {
    const std::uint64_t t = total.load(std::memory_order_acquire);
    return t == kUnknownTotal ? 0 : t;
  }

  // The check, and the fork guard after it returns.
  void run_check() {
    if (total.load(std::memory_order_acquire) == kTotalLater) {
      check->check_stop();
    } else {
      check->check(reported(), shown_total());
    }
    if (os::process_id() != pid) throw std::runtime_error(kForkedCallMessage);
  }
  bool forked() const { return os::process_id() != pid; }

  CallCheck* const check;
  const std::int64_t pid = os::process_id();
  std::atomic<std::uint64_t> total;
  const unsigned passes;
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};

  // A call on the calling thread paces its own checks.
  bool inline_checks = false;
  std::thread::id owner;
  std::uint64_t next_check_bytes = kCheckBytes;
  Clock::time_point next_check_time;
  // What the check threw; the body unwinds as on any stop, then it is raised.
  std::exception_ptr check_failure;

  // A call on a thread of its own wakes the calling thread at each 64 MiB.
  std::mutex mutex;
  std::condition_variable wake;
  bool finished = false;
};

void CallProgress::advance_slow(std::uint64_t bytes) const {
  State& s = *state_;
  const std::uint64_t before = s.done.fetch_add(bytes, std::memory_order_relaxed);
  if (s.stop.load(std::memory_order_relaxed)) throw CallStopped{};
  const std::uint64_t after = before + bytes;
  if (!s.inline_checks) {
    if (before / kCheckBytes != after / kCheckBytes) s.wake.notify_one();
    return;
  }
  if (std::this_thread::get_id() != s.owner) return;
  const Clock::time_point now = Clock::now();
  if (after < s.next_check_bytes && now < s.next_check_time) return;
  s.next_check_bytes = after + kCheckBytes;
  s.next_check_time = now + kCheckInterval;
  try {
    s.run_check();
  } catch (...) {
    // Unwound as an interrupt, like a check on the calling thread of a
    // threaded call: nothing goes on publishing or replaces the exception.
    s.check_failure = std::current_exception();
    s.stop.store(true);  // tasks of the call stop too
    throw CallStopped{};
  }
}

bool CallProgress::stopped_slow() const { return state_->stop.load(std::memory_order_relaxed); }

void CallProgress::set_total(std::uint64_t total_bytes) const {
  if (state_) state_->total.store(total_bytes, std::memory_order_release);
}

void run_checked_body(CallCheck* check, std::uint64_t total_bytes, unsigned passes, std::uint64_t pieces,
                      const std::function<void(const CallProgress&)>& body, CallTotals* totals) {
  if (check == nullptr) {
    body(CallProgress());
    return;
  }
  const auto state = std::make_shared<CallProgress::State>(check, total_bytes, passes);
  const CallProgress progress(state);
  if (total_bytes < kInlineBytes && pieces <= kInlinePieces) {
    state->inline_checks = true;
    state->owner = std::this_thread::get_id();
    state->next_check_time = Clock::now() + kCheckInterval;
    try {
      body(progress);
    } catch (const CallStopped&) {
      if (state->check_failure) std::rethrow_exception(state->check_failure);
      throw;
    }
    if (totals != nullptr) *totals = {state->reported(), state->total.load()};
  } else {
    std::exception_ptr failure;
    std::thread worker([&] {
      try {
        body(progress);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
      }
      state->wake.notify_one();
    });
    try {
      std::unique_lock<std::mutex> lock(state->mutex);
      std::uint64_t checked_at = 0;
      while (!state->finished) {
        state->wake.wait_for(lock, kCheckInterval, [&] {
          return state->finished || state->done.load(std::memory_order_relaxed) - checked_at >= kCheckBytes;
        });
        if (state->finished) break;
        checked_at = state->done.load(std::memory_order_relaxed);
        lock.unlock();
        state->run_check();
        lock.lock();
      }
    } catch (...) {
      if (state->forked()) {
        // The worker stayed in the parent: there is nothing to stop or join,
        // and what it uses must outlive this frame, so it is all left behind.
        static_cast<void>(new std::thread(std::move(worker)));
        throw;
      }
      // Also the forced unwind of a thread the interpreter ends: the body
      // must stop and be joined before anything it uses goes away.
      state->stop.store(true);
      worker.join();
      throw;
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
    if (totals != nullptr) *totals = {state->reported(), state->total.load()};
  }
}

std::uint64_t input_size(const std::string& path_text) {
  os::FileInfo info;
  if (path_text.find('\0') != std::string::npos) return 0;
  try {
    if (!os::stat_path(os::from_utf8(path_text), info)) return 0;
  } catch (const std::invalid_argument&) {
    return 0;  // the call itself says what is wrong with the path
  }
  if (!info.regular) return kUnknownTotal;
  return info.size;
}

}  // namespace orvane

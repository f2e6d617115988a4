// Lets the caller of a long operation stop it and watch it advance. The
// operation reports the bytes it has processed; the caller's check runs on the
// calling thread at least every 64 MiB processed and every 50 ms. Native code
// stays free of Python: the binding layer implements CallCheck.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace orvane {

class CallCheck {
 public:
  virtual ~CallCheck() = default;
  // Runs on the calling thread; throws to stop the call. done_bytes never
  // decreases and never exceeds total_bytes.
  virtual void check(std::uint64_t done_bytes, std::uint64_t total_bytes) = 0;
  // The same before the call knows its total (kTotalLater): whether it must
  // stop, with nothing to report yet.
  virtual void check_stop() {}
};

// The message of the failure a call raises in a child forked by its check:
// the call's threads exist only in the parent.
extern const char* const kForkedCallMessage;

// Thrown inside an operation whose caller's check has thrown. Not a
// std::exception, so no failure handler mistakes it for one of its own;
// run_checked replaces it by the check's exception.
struct CallStopped {};

// An operation's handle on its call; copies share one state, so pool tasks
// may hold one past the call. A default-constructed handle reports nowhere.
class CallProgress {
 public:
  struct State;
  CallProgress() = default;
  explicit CallProgress(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // `bytes` more processed, from any thread. Throws CallStopped once the call
  // must stop; on the calling thread of a small call, runs the check when due.
  void advance(std::uint64_t bytes) const {
    if (state_) advance_slow(bytes);
  }
  // Whether the call must stop; never throws, for threads that must not.
  bool stopped() const { return state_ && stopped_slow(); }
  // One more piece done, however small: the same as advance(0). Work made of
  // many tiny pieces calls it per piece so that a stop is noticed at once.
  void poll() const {
    if (state_) advance_slow(0);
  }
  // For a call begun with kTotalLater: the total, once the body has measured
  // it; progress is reported from then on.
  void set_total(std::uint64_t total_bytes) const;

 private:
  void advance_slow(std::uint64_t bytes) const;
  bool stopped_slow() const;
  std::shared_ptr<State> state_;
};

// Total of an input whose size is known only at its end (a pipe): the check
// gets total_bytes 0 and done_bytes unbounded, and the call runs the way a
// large input does, since a pipe may keep it waiting for any length of time.
constexpr std::uint64_t kUnknownTotal = ~std::uint64_t{0};
// Pieces of a call that cannot tell their count before it starts.
constexpr std::uint64_t kUnknownPieces = ~std::uint64_t{0};
// Total of a call that measures its input as part of its work (a walk of a
// store): until the body calls set_total, the checks only look for a stop.
constexpr std::uint64_t kTotalLater = kUnknownTotal - 1;

// What a checked call found: the bytes it processed and the total it
// reported against (the one given, or the one its body set).
struct CallTotals {
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
};

// Runs body(progress) for a call whose input is `total_bytes` long (the size
// measured at its start, or kUnknownTotal), that reads it `passes` times and
// that works on at most `pieces` pieces (chunks, layers, parts); done_bytes is
// the bytes processed divided by `passes`, and with a check it is stored in
// `*totals` (when given) once the body has succeeded. Without a check, body
// runs on the calling thread and reports nowhere. With one, a small input of
// few pieces runs on the calling thread as well; any other on a thread of its
// own while the calling thread runs the checks by the clock, so that neither a
// check waiting for a lock nor work that does not read on the calling thread
// holds up the other. A throwing check stops the body and its exception leaves
// the call unchanged. A check that returns in a forked child fails the call
// there with kForkedCallMessage, without waiting for threads that stayed behind.
void run_checked_body(CallCheck* check, std::uint64_t total_bytes, unsigned passes, std::uint64_t pieces,
                      const std::function<void(const CallProgress&)>& body, CallTotals* totals = nullptr);

template <class Operation>
auto run_checked(CallCheck* check, std::uint64_t total_bytes, unsigned passes, std::uint64_t pieces,
                 Operation&& operation, CallTotals* totals = nullptr) {
  using Result = decltype(operation(std::declval<const CallProgress&>()));
  std::optional<Result> result;
  run_checked_body(
      check, total_bytes, passes, pieces, [&](const CallProgress& progress) { result.emplace(operation(progress)); },
      totals);
  return std::move(*result);
}

template <class Operation>
auto run_checked(CallCheck* check, std::uint64_t total_bytes, unsigned passes, Operation&& operation) {
  return run_checked(check, total_bytes, passes, 1, std::forward<Operation>(operation));
}

// Size of the file at `path_text` for progress reports, 0 when it cannot be
// measured (the operation itself reports why), kUnknownTotal for anything
// but a regular file.
std::uint64_t input_size(const std::string& path_text);

}  // namespace orvane

#include "io/call_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct Stop : std::runtime_error {
  Stop() : std::runtime_error("stop") {}
};

// Records every check; throws on the check numbered `throw_at` (0: never).
class RecordingCheck : public CallCheck {
 public:
  explicit RecordingCheck(int throw_at = 0) : throw_at_(throw_at) {}
  void check(std::uint64_t done, std::uint64_t total) override {
    EXPECT_EQ(std::this_thread::get_id(), caller_);
    EXPECT_LE(done, total);
    if (!dones.empty()) EXPECT_GE(done, dones.back());
    dones.push_back(done);
    if (static_cast<int>(dones.size()) == throw_at_) throw Stop();
  }
  std::vector<std::uint64_t> dones;

 private:
  const int throw_at_;
  const std::thread::id caller_ = std::this_thread::get_id();
};

// Processes `bytes` in 1 MiB steps of about `step` each, as a read loop does.
std::uint64_t work(const CallProgress& progress, std::uint64_t bytes, std::chrono::microseconds step) {
  std::uint64_t done = 0;
  while (done < bytes) {
    std::this_thread::sleep_for(step);
    progress.advance(kMiB);
    done += kMiB;
  }
  return done;
}

TEST(CallProgress, WithoutACheckTheBodyRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  const auto where = run_checked(nullptr, 1 << 30, 1, [&](const CallProgress& p) {
    p.advance(1 << 30);
    return std::this_thread::get_id();
  });
  EXPECT_EQ(where, caller);
}

// Small inputs stay on the calling thread, large ones move to a thread of
// their own; either way the checks run on the calling thread and never report
// more than the total. On the calling thread, the 64 MiB rule is exact.
TEST(CallProgress, ChecksRunOnTheCallingThreadInlineAndThreaded) {
  struct Case {
    std::uint64_t total;
    std::uint64_t processed;
    std::chrono::microseconds step;
    bool same_thread;
    std::size_t min_checks;
  };
  for (const Case& c : {Case{1 * kMiB, 600 * kMiB, std::chrono::microseconds(0), true, 600 / 64},
                        Case{1 * kMiB, 20 * kMiB, std::chrono::microseconds(10000), true, 1},
                        Case{256 * kMiB, 256 * kMiB, std::chrono::microseconds(1000), false, 1}}) {
    RecordingCheck check;
    const auto caller = std::this_thread::get_id();
    const bool same = run_checked(&check, c.total, 1, [&](const CallProgress& p) {
      work(p, c.processed, c.step);
      return std::this_thread::get_id() == caller;
    });
    EXPECT_EQ(same, c.same_thread);
    EXPECT_GE(check.dones.size(), c.min_checks);
    for (auto d : check.dones) EXPECT_LE(d, c.total);
  }
}

TEST(CallProgress, PassesDivideTheBytesProcessed) {
  RecordingCheck check;
  // 512 MiB processed in two passes of 256 MiB: done stays within 256 MiB.
  run_checked(&check, 512 * kMiB, 2,
              [&](const CallProgress& p) { return work(p, 512 * kMiB, std::chrono::microseconds(1000)); });
  ASSERT_FALSE(check.dones.empty());
  EXPECT_LE(check.dones.back(), 256 * kMiB);
}

// A throwing check stops the body, pool-like helpers included, and its own
// exception leaves the call.
TEST(CallProgress, AThrowingCheckStopsTheBodyEverywhere) {
  for (std::uint64_t total : {std::uint64_t{0}, 1024 * kMiB}) {
    RecordingCheck check(2);
    std::atomic<int> helpers_stopped{0};
    EXPECT_THROW(run_checked(&check, total, 1,
                             [&](const CallProgress& p) {
                               std::thread helper([p, &helpers_stopped] {
                                 try {
                                   for (;;) p.advance(kMiB), std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 } catch (const CallStopped&) {
                                   helpers_stopped++;
                                 }
                               });
                               struct Join {
                                 std::thread& t;
                                 ~Join() { t.join(); }
                               } join{helper};
                               for (;;) {
                                 p.advance(kMiB);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               }
                               return 0;
                             }),
                 Stop);
    EXPECT_EQ(check.dones.size(), 2u);
    EXPECT_EQ(helpers_stopped.load(), 1);
  }
}

TEST(CallProgress, TheBodysOwnFailureLeavesTheCall) {
  RecordingCheck check;
  EXPECT_THROW(run_checked(&check, 1024 * kMiB, 1,
                           [](const CallProgress&) -> int { throw std::runtime_error("Read error in file: x"); }),
               std::runtime_error);
}

// Below 8 MiB, the body sees a throwing check as a stop, whatever it is
// doing; the check's exception leaves the call. Work declared as many pieces
// runs on a thread of its own and is checked by the clock although it never
// advances on the calling thread.
TEST(CallProgress, AThrowingCheckStopsSmallCallsAsAnInterrupt) {
  struct Case {
    std::uint64_t pieces;
    bool same_thread;
  };
  for (const Case& c : {Case{1, true}, Case{kUnknownPieces, false}}) {
    RecordingCheck check(2);
    const auto caller = std::this_thread::get_id();
    bool saw_stop = false;
    bool same = false;
    EXPECT_THROW(run_checked(&check, kMiB, 1, c.pieces,
                             [&](const CallProgress& p) {
                               same = std::this_thread::get_id() == caller;
                               try {
                                 for (;;) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   p.poll();
                                 }
                               } catch (const CallStopped&) {
                                 saw_stop = true;
                                 throw;
                               }
                               return 0;
                             }),
                 Stop);
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(same, c.same_thread);
    EXPECT_EQ(check.dones.size(), 2u);
  }
}

}  // namespace
}  // namespace orvane

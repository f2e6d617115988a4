/*
 * Exercises the pool that the whole process shares: how its size is chosen, when it is replaced or
 * dropped, and how it ends with the process. The configured count, the assumed CPU count and the
 * slot holding the pool are global state, so the order of calls within a test matters. Callers
 * hold a share of the pool they were given, which lets the slot move on to another pool while
 * tasks of the old one finish.
 */
#include "pool/shared_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "os/platform.h"
#include "pool/thread_pool.h"
#include "test_support.h"

namespace orvane {
namespace {

using namespace testing_support;

TEST_F(SharedPool, ResolvesEffectiveSize) {
  std::uint32_t hardware = os::usable_cpu_count();
  if (hardware == 0) hardware = 1;
  if (hardware > 16) hardware = 16;
  struct Case {
    std::int32_t configured;
    std::uint32_t requested;
    std::uint32_t expected;
  };
  // A request above 0 wins over the configured count (7 and 9 give 9), a request of 0 takes the
  // configured count, and a configured count of 0 or below takes the usable CPUs. The cap of 16
  // comes last, so 40 gives 16.
  const Case cases[] = {
      {0, 0, hardware}, {0, 1, 1}, {0, 5, 5}, {0, 16, 16}, {0, 17, 16}, {0, 0xFFFFFFFFu, 16},
      {7, 0, 7},        {7, 3, 3}, {7, 9, 9}, {16, 0, 16}, {40, 0, 16}, {-5, 0, hardware},
  };
  for (const Case& c : cases) {
    set_max_threads(c.configured);
    EXPECT_EQ(resolve_pool_size(c.requested), c.expected)
        << "configured " << c.configured << ", requested " << c.requested;
  }
}

TEST_F(SharedPool, AssumedCpusSizeTheAutomaticPoolUntilMeasuredAgain) {
  // Read before the first assumption; the last case, which assumes 0, must come back to this
  // value.
  const std::uint32_t measured = usable_cpus();
  struct Case {
    std::uint32_t assumed;
    std::int32_t configured;
    std::uint32_t usable;
    std::uint32_t workers;
  };
  // The cap bounds the workers, not the CPU count: 40 assumed CPUs stay 40 but give 16 workers.
  // With 5 configured, the 3 assumed CPUs do not affect the pool's size.
  const Case cases[] = {
      {3, 0, 3, 3}, {1, 0, 1, 1}, {40, 0, 40, 16}, {3, 5, 3, 5}, {0, 0, measured, std::min(measured, 16u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assumed);
    set_max_threads(c.configured);
    shared_pool(0);  // a pool of the former size is in the slot
    assume_usable_cpus(c.assumed);
    EXPECT_EQ(usable_cpus(), c.usable);
    EXPECT_EQ(resolve_pool_size(0), c.workers);
    EXPECT_EQ(shared_pool(0)->worker_count(), c.workers);
    EXPECT_EQ(get_max_threads(), c.configured);
  }
}

TEST_F(SharedPool, SetMaxThreadsDiscardsThePoolEvenWhenUnchanged) {
  set_max_threads(3);
  const auto before = shared_pool(0);
  EXPECT_EQ(before->worker_count(), 3u);
  set_max_threads(3);
  EXPECT_EQ(current_pool_size(), 0u);
  EXPECT_EQ(get_max_threads(), 3);
  const auto after = shared_pool(0);
  // Still holding the old pool is what makes this comparison sound: a freed pool's address could
  // be used again for the new one.
  EXPECT_NE(after, before);
  EXPECT_EQ(after->worker_count(), 3u);
}

TEST_F(SharedPool, ReleaseKeepsTheConfiguredCount) {
  set_max_threads(5);
  release_pool();
  // The second release finds the slot already empty and must change nothing.
  release_pool();
  EXPECT_EQ(get_max_threads(), 5);
  EXPECT_EQ(current_pool_size(), 0u);
  EXPECT_EQ(shared_pool(0)->worker_count(), 5u);
  release_pool();
  EXPECT_EQ(current_pool_size(), 0u);
  EXPECT_EQ(get_max_threads(), 5);
  EXPECT_EQ(shared_pool(0)->enqueue([] { return 9; }).get(), 9);
}

TEST_F(SharedPool, ConcurrentUsersWhilePoolIsResizedAndReleased) {
  std::atomic<bool> done{false};
  std::thread disturber([&done] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 2) {
        release_pool();
      } else {
        // Even rounds configure 0, 2, 1 in turn; odd rounds empty the slot.
        set_max_threads(i % 3);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> users;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([t, &wrong] {
      for (int i = 0; i < 40; ++i) {
        // Sizes 0 to 3 differ between threads, so the users also replace each other's pools. This
        // share keeps the pool alive until its four results are read.
        const auto pool = shared_pool(static_cast<std::uint32_t>((t + i) % 4));
        std::vector<std::future<int>> results;
        for (int k = 0; k < 4; ++k) results.push_back(pool->enqueue([k, i] { return k * 100 + i; }));
        for (int k = 0; k < 4; ++k) {
          // With i below 40, k * 100 + i names one task of the round, so a mixed-up result is
          // noticed.
          if (results[k].get() != k * 100 + i) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& u : users) u.join();
  done.store(true);
  disturber.join();
  EXPECT_EQ(wrong.load(), 0);
}

std::atomic<int> tasks_run_before_exit{0};
// At namespace scope because exit handlers take no arguments. The gate is never deleted, so it is
// still there when the handlers run.
Gate* exit_gate = nullptr;

void exit_with_tasks_queued() {
  end_process_after(120);  // a join that never returns fails the test instead of hanging it
  // Exit handlers run in reverse order of registration: the report comes
  // after the pool's own hook, the gate opens before it.
  std::atexit([] { std::fprintf(stderr, "tasks run: %d\n", tasks_run_before_exit.load()); });
  exit_gate = new Gate;
  {
    const auto pool = shared_pool(2);
    occupy_workers(*pool, *exit_gate);
    for (int i = 0; i < 50; ++i) {
      pool->enqueue([] {
        // Slow enough that an exit which does not wait reports fewer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tasks_run_before_exit.fetch_add(1);
      });
    }
  }  // only the slot holds the pool now
  std::atexit([] { exit_gate->open(); });
  std::exit(0);
}

TEST(SharedPoolDeathTest, ProcessEndDrainsAndJoinsThePool) {
  // This style runs the test binary anew for the child, so it does not inherit a fork of a process
  // whose pool threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_tasks_queued(), ::testing::ExitedWithCode(0), "tasks run: 50");
}

}  // namespace
}  // namespace orvane

#include "pool/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

// A future's stored exception may be freed by the worker after the waiting
// thread has read it. The reference count that orders the two lives in
// libstdc++, which ThreadSanitizer does not see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__future_base::_Result_base::_Deleter::operator()\n";
}

namespace orvane {
namespace {

using namespace testing_support;

TEST(ThreadPool, ZeroWorkersMeansOne) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.worker_count(), 1u);
  EXPECT_EQ(pool.enqueue([] { return 42; }).get(), 42);
}

// A task learns how many workers may run beside it; other threads count as one.
TEST(ThreadPool, TasksSeeTheirPoolsWorkerCount) {
  EXPECT_EQ(ThreadPool::workers_beside_caller(), 1u);
  for (const std::uint32_t n : {0u, 1u, 3u, 16u}) {
    ThreadPool pool(n);
    std::vector<std::future<std::uint32_t>> seen;
    for (int i = 0; i < 8; ++i) seen.push_back(pool.enqueue([] { return ThreadPool::workers_beside_caller(); }));
    for (auto& f : seen) EXPECT_EQ(f.get(), n == 0 ? 1u : n) << n << " workers";
    EXPECT_EQ(ThreadPool::workers_beside_caller(), 1u) << "the caller, beside a pool of " << n;
  }
}

TEST(ThreadPool, TasksStartInSubmissionOrder) {
  // With one worker, the recorded order is the start order. Two workers could dequeue in order and
  // still reach the mutex the other way round.
  ThreadPool pool(1);
  Gate gate;
  auto blockers = occupy_workers(pool, gate);
  std::mutex mutex;
  std::vector<int> started;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 64; ++i) {
    futures.push_back(pool.enqueue([i, &mutex, &started] {
      std::lock_guard<std::mutex> lock(mutex);
      started.push_back(i);
    }));
  }
  gate.open();
  // Waiting for all futures first lets the checks below read started without the lock.
  for (auto& f : futures) f.get();
  ASSERT_EQ(started.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(started[i], i);
}

TEST(ThreadPool, EveryFutureDeliversItsOwnTaskResult) {
  ThreadPool pool(4);
  std::vector<std::future<std::string>> futures;
  for (int i = 0; i < 400; ++i) {
    futures.push_back(pool.enqueue([i] {
      // Yielding in every seventh task varies the order in which tasks finish, so a result tied to
      // the wrong future would show: task 7 must give "22".
      if (i % 7 == 0) std::this_thread::yield();
      return std::to_string(i * 3 + 1);
    }));
  }
  for (int i = 0; i < 400; ++i) EXPECT_EQ(futures[i].get(), std::to_string(i * 3 + 1));
}

TEST(ThreadPool, ThrowingTaskLeavesPoolUsable) {
  ThreadPool pool(1);
  auto failing = pool.enqueue([]() -> int { throw std::runtime_error("task failed"); });
  auto later = pool.enqueue([] { return 7; });
  try {
    failing.get();
    FAIL() << "the task's exception was not delivered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
  EXPECT_EQ(later.get(), 7);
  EXPECT_EQ(pool.enqueue([] { return 8; }).get(), 8);
  EXPECT_EQ(pool.unfinished(), 0u);
}

TEST(ThreadPool, UnfinishedCountsQueuedAndRunningTasksUntilTheirResultIsReady) {
  ThreadPool pool(2);
  Gate gate;
  auto blockers = occupy_workers(pool, gate);
  EXPECT_EQ(pool.unfinished(), 2u);
  std::vector<std::future<int>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.enqueue([i] { return i; }));
  // Two parked tasks plus three queued ones.
  EXPECT_EQ(pool.unfinished(), 5u);
  gate.open();
  for (auto& b : blockers) b.get();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queued[i].get(), i);
  // Ready futures imply finished tasks, with no window in between.
  EXPECT_EQ(pool.unfinished(), 0u);
}

TEST(ThreadPool, ShutdownDrainsQueueAndRefusesNewTasks) {
  auto* pool = new ThreadPool(1);
  Gate gate;
  auto blockers = occupy_workers(*pool, gate);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) pool->enqueue([&ran] { ran.fetch_add(1); });

  // The parked worker keeps the destructor from finishing, so the pool still exists while the loop
  // below calls enqueue. The gate must therefore stay closed until an enqueue has been refused.
  std::thread destroyer([pool] { delete pool; });
  // Submissions keep succeeding until the destructor has set stop; each one
  // that succeeded must still run.
  int accepted = 0;
  std::string refusal;
  for (;;) {
    try {
      pool->enqueue([&ran] { ran.fetch_add(1); });
      ++accepted;
    } catch (const std::runtime_error& e) {
      refusal = e.what();
      break;
    }
  }
  EXPECT_EQ(refusal, "enqueue on stopped ThreadPool");
  gate.open();
  destroyer.join();
  // The futures were dropped, so the counter is what shows that queued tasks ran: with 3 accepted
  // in the loop it must reach 23.
  EXPECT_EQ(ran.load(), 20 + accepted);
}

}  // namespace
}  // namespace orvane

#include "pool/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "posix_test_support.h"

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

TEST(ThreadPool, TasksStartInSubmissionOrder) {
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
  for (auto& f : futures) f.get();
  ASSERT_EQ(started.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(started[i], i);
}

TEST(ThreadPool, EveryFutureDeliversItsOwnTaskResult) {
  ThreadPool pool(4);
  std::vector<std::future<std::string>> futures;
  for (int i = 0; i < 400; ++i) {
    futures.push_back(pool.enqueue([i] {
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
  EXPECT_EQ(ran.load(), 20 + accepted);
}

// Runs in a child process; exits 0 when the failure was handled cleanly.
void start_pool_beyond_thread_limit() {
  alarm(120);  // a pool left half-built hangs: fail instead
  // Root ignores the thread limit, so give it up first. The limit counts
  // all threads of the user: take one that nothing else runs as.
  const auto id = static_cast<uid_t>(400000 + getpid() % 100000);
  if (setgid(id) != 0 || setuid(id) != 0) {
    std::fputs("cannot drop privileges\n", stderr);
    std::_Exit(2);
  }
  std::thread([] {}).join();  // let a sanitizer start its helper thread now
  const std::size_t before = settled_thread_count(thread_count());
  const rlim_t limit = static_cast<rlim_t>(before + 3);
  const struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_NPROC, &rl) != 0) std::_Exit(3);
  try {
    ThreadPool pool(16);
    std::fputs("all workers started\n", stderr);
    std::_Exit(4);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    const std::string message = e.what();
    if (message.rfind("Cannot start ThreadPool worker: ", 0) != 0) std::_Exit(5);
  }
  // The workers that did start were joined, so there is room again.
  if (settled_thread_count(before) != before) std::_Exit(6);
  ThreadPool small(2);
  if (small.enqueue([] { return 1; }).get() != 1) std::_Exit(7);
  std::exit(0);
}

TEST(ThreadPoolDeathTest, WorkerThatCannotStartStopsTheOthersAndFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_pool_beyond_thread_limit(), ::testing::ExitedWithCode(0),
              "Cannot start ThreadPool worker: Resource temporarily unavailable");
}

}  // namespace
}  // namespace orvane

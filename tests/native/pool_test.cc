#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pool/shared_pool.h"
#include "pool/thread_pool.h"
#include "pool_test_support.h"

// A future's stored exception may be freed by the worker after the waiting
// thread has read it. The reference count that orders the two lives in
// libstdc++, which ThreadSanitizer does not see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__future_base::_Result_base::_Deleter::operator()\n";
}

namespace orvane {
namespace {

using testing_support::Gate;
using testing_support::occupy_workers;
using testing_support::spin_until;


std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread can stay listed for a moment after join returned.
std::size_t settled_thread_count(std::size_t expected) {
  for (int i = 0; i < 100000 && thread_count() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return thread_count();
}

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

class SharedPool : public ::testing::Test {
 protected:
  void SetUp() override { set_max_threads(0); }
  void TearDown() override { set_max_threads(0); }
};

TEST_F(SharedPool, ResolvesEffectiveSize) {
  std::uint32_t hardware = std::thread::hardware_concurrency();
  if (hardware == 0) hardware = 1;
  if (hardware > 16) hardware = 16;
  struct Case {
    std::int32_t configured;
    std::uint32_t requested;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, 0, hardware}, {0, 1, 1}, {0, 5, 5},  {0, 16, 16}, {0, 17, 16}, {0, 0xFFFFFFFFu, 16},
      {7, 0, 7},        {7, 3, 3}, {7, 9, 9},  {16, 0, 16}, {40, 0, 16}, {-5, 0, hardware},
  };
  for (const Case& c : cases) {
    set_max_threads(c.configured);
    EXPECT_EQ(resolve_pool_size(c.requested), c.expected)
        << "configured " << c.configured << ", requested " << c.requested;
  }
}

TEST_F(SharedPool, ReusesPoolOfSameSizeAndRebuildsOnChange) {
  const auto first = shared_pool(0);
  const std::size_t threads = thread_count();
  const auto again = shared_pool(0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(first->worker_count(), resolve_pool_size(0));
  EXPECT_EQ(current_pool_size(), first->worker_count());

  const auto capped = shared_pool(40);
  EXPECT_NE(capped, first);
  EXPECT_EQ(capped->worker_count(), 16u);
  EXPECT_EQ(shared_pool(16), capped);
  EXPECT_EQ(current_pool_size(), 16u);

  // The replaced pool still serves whoever holds it.
  EXPECT_EQ(first->enqueue([] { return 5; }).get(), 5);
}

TEST_F(SharedPool, SetMaxThreadsDiscardsThePoolEvenWhenUnchanged) {
  set_max_threads(3);
  const auto before = shared_pool(0);
  EXPECT_EQ(before->worker_count(), 3u);
  set_max_threads(3);
  EXPECT_EQ(current_pool_size(), 0u);
  EXPECT_EQ(get_max_threads(), 3);
  const auto after = shared_pool(0);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->worker_count(), 3u);
}

TEST_F(SharedPool, ReleaseKeepsTheConfiguredCount) {
  set_max_threads(5);
  release_pool();
  release_pool();
  EXPECT_EQ(get_max_threads(), 5);
  EXPECT_EQ(current_pool_size(), 0u);
  EXPECT_EQ(shared_pool(0)->worker_count(), 5u);
  release_pool();
  EXPECT_EQ(current_pool_size(), 0u);
  EXPECT_EQ(get_max_threads(), 5);
  EXPECT_EQ(shared_pool(0)->enqueue([] { return 9; }).get(), 9);
}

TEST_F(SharedPool, PoolReplacedOrReleasedWhileInUseStaysAliveForItsHolder) {
  auto pool = shared_pool(2);
  Gate gate;
  auto blocked = pool->enqueue([&gate] {
    gate.wait();
    return 1;
  });
  spin_until([&] { return pool->unfinished() == 1; });
  // Each of these drops the slot's share while a task of that pool waits on
  // this very thread: joining here would never return.
  release_pool();
  shared_pool(2);
  set_max_threads(1);
  shared_pool(3);
  EXPECT_EQ(current_pool_size(), 3u);

  auto queued = pool->enqueue([] { return 2; });
  gate.open();
  EXPECT_EQ(blocked.get(), 1);
  EXPECT_EQ(queued.get(), 2);
  const std::size_t threads = thread_count();
  pool.reset();  // last share: joins its two workers here
  EXPECT_EQ(settled_thread_count(threads - 2), threads - 2);
}

TEST_F(SharedPool, ConcurrentUsersWhilePoolIsResizedAndReleased) {
  std::atomic<bool> done{false};
  std::thread disturber([&done] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 2) {
        release_pool();
      } else {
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
        const auto pool = shared_pool(static_cast<std::uint32_t>((t + i) % 4));
        std::vector<std::future<int>> results;
        for (int k = 0; k < 4; ++k) results.push_back(pool->enqueue([k, i] { return k * 100 + i; }));
        for (int k = 0; k < 4; ++k) {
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
Gate* exit_gate = nullptr;

void exit_with_tasks_queued() {
  alarm(120);  // a join that never returns fails the test instead of hanging it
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_tasks_queued(), ::testing::ExitedWithCode(0), "tasks run: 50");
}

}  // namespace
}  // namespace orvane

// The shared pool's threads, counted in the kernel's list of this process.
#include "pool/shared_pool.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "pool/thread_pool.h"
#include "posix_test_support.h"

namespace orvane {
namespace {

using namespace testing_support;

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

#ifdef __linux__
TEST_F(SharedPool, AForkedChildKeepsTheAssumedCpusAndMeasuresAgainAtZero) {
  AssumedCpus assumed(5);
  const std::string message = message_from_child([] {
    if (usable_cpus() != 5) throw std::runtime_error("assumption lost in the child");
    assume_usable_cpus(0);
    const std::uint32_t measured = usable_cpus();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity");
    if (usable_cpus() != measured) throw std::runtime_error("measured at every call");
    assume_usable_cpus(0);
    if (usable_cpus() != 1) throw std::runtime_error("zero did not measure again");
  });
  EXPECT_EQ(message, "");
  EXPECT_EQ(usable_cpus(), 5u);
}
#endif

}  // namespace
}  // namespace orvane

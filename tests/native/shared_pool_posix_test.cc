// The shared pool's threads, counted in the kernel's list of this process.
#include "pool/shared_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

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

}  // namespace
}  // namespace orvane

// A pool whose workers run into the process's thread limit.
#include "pool/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "posix_test_support.h"

namespace orvane {
namespace {

using namespace testing_support;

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

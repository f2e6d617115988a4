/*
 * Runs queued tasks on a fixed set of threads; each worker sleeps until a task or a stop arrives,
 * and shutdown joins them once the queue has drained.
 */
#include "pool/thread_pool.h"

#include <string>
#include <system_error>

namespace orvane {
namespace {

thread_local std::uint32_t workers_of_this_thread = 1;

}  // namespace

ThreadPool::ThreadPool(std::uint32_t n) {
  const std::uint32_t count = n == 0 ? 1 : n;
  workers_.reserve(count);
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      // Captures count because workers_ is still growing while the first workers run.
      workers_.emplace_back([this, count] {
        workers_of_this_thread = count;
        worker_loop();
      });
    }
  } catch (const std::system_error& e) {
    // A throwing constructor skips the destructor, and destroying a joinable thread would
    // terminate the process.
    shutdown();
    throw std::runtime_error(std::string("Cannot start ThreadPool worker: ") + e.what());
  } catch (...) {
    // Out of memory for a thread's state: the started workers must not outlive us.
    shutdown();
    throw;
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

std::uint32_t ThreadPool::workers_beside_caller() { return workers_of_this_thread; }

void ThreadPool::shutdown() noexcept {
  {
    // Without the lock, a worker between its check and its sleep could miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (stop_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop();
    }
    // Runs unlocked, so other workers can take tasks meanwhile and the task itself may enqueue.
    task();
  }
}

}  // namespace orvane

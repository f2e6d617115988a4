// Fixed set of workers serving one FIFO queue; results come back as futures.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

class ThreadPool {
 public:
  // Starts `n` workers (1 when `n` is 0). If a worker cannot be started, the
  // ones already running are stopped and joined and a runtime error is thrown.
  explicit ThreadPool(std::uint32_t n);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Drains the queue, then joins every worker in start order. Must not run on
  // one of this pool's workers, so tasks never own a share of their pool.
  ~ThreadPool();

  template <class F>
  auto enqueue(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    // The count drops before the future is ready: whoever sees the result
    // also sees the task gone.
    auto packaged = std::make_shared<std::packaged_task<Result()>>(
        [this, fn = std::decay_t<F>(std::forward<F>(task))]() mutable -> Result {
          struct Finished {
            std::atomic<std::size_t>& count;
            ~Finished() { count.fetch_sub(1); }
          } finished{unfinished_};
          return fn();
        });
    std::future<Result> future = packaged->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
      tasks_.emplace([packaged] { (*packaged)(); });
      unfinished_.fetch_add(1);
    }
    wake_.notify_one();
    return future;
  }

  std::uint32_t worker_count() const { return static_cast<std::uint32_t>(workers_.size()); }

  // How many workers the pool that runs the calling thread has, so that a
  // task can tell how many others run beside it at most; 1 on a thread that
  // is no pool's worker.
  static std::uint32_t workers_beside_caller();

  // Tasks queued or running whose callable has not returned yet.
  std::size_t unfinished() const { return unfinished_.load(); }

 private:
  void worker_loop();
  void shutdown() noexcept;

  std::vector<std::thread> workers_;
  std::queue<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<std::size_t> unfinished_{0};
};

}  // namespace orvane

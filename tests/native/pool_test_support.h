// Test helpers that hold a pool's workers still at a known point.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pool/thread_pool.h"

namespace orvane {
namespace testing_support {

class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <class Predicate>
void spin_until(Predicate done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Parks every worker of `pool` on `gate`; returns once all of them are parked.
inline std::vector<std::future<void>> occupy_workers(ThreadPool& pool, Gate& gate) {
  auto parked = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::vector<std::future<void>> blockers;
  for (std::uint32_t i = 0; i < pool.worker_count(); ++i) {
    blockers.push_back(pool.enqueue([parked, &gate] {
      parked->fetch_add(1);
      gate.wait();
    }));
  }
  spin_until([&] { return parked->load() == pool.worker_count(); });
  return blockers;
}

}  // namespace testing_support
}  // namespace orvane

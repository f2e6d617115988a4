#include "pool/shared_pool.h"

#include <mutex>
#include <thread>

namespace orvane {
namespace {

struct PoolSlot {
  std::mutex mutex;
  std::int32_t configured_threads = 0;
  std::shared_ptr<ThreadPool> pool;
  std::uint32_t pool_size = 0;

  // At process end the last pool is drained and joined here.
  ~PoolSlot() { discard(); }

  // Caller holds `mutex`. The old pool is shut down here unless a running
  // operation still holds a share; then its last holder joins it.
  void discard() {
    std::shared_ptr<ThreadPool> old = std::move(pool);
    pool_size = 0;
    old.reset();
  }
};

PoolSlot& slot() {
  static PoolSlot s;
  return s;
}

std::uint32_t resolve_locked(const PoolSlot& s, std::uint32_t requested) {
  std::uint32_t n = requested;
  if (n == 0) {
    n = static_cast<std::uint32_t>(s.configured_threads);
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
  }
  return n > kMaxPoolThreads ? kMaxPoolThreads : n;
}

}  // namespace

std::uint32_t resolve_pool_size(std::uint32_t requested) {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return resolve_locked(s, requested);
}

std::shared_ptr<ThreadPool> shared_pool(std::uint32_t requested) {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::uint32_t n = resolve_locked(s, requested);
  if (s.pool && n == s.pool_size) return s.pool;
  auto fresh = std::make_shared<ThreadPool>(n);
  std::shared_ptr<ThreadPool> old = std::move(s.pool);
  s.pool = std::move(fresh);
  s.pool_size = n;
  old.reset();
  return s.pool;
}

void set_max_threads(std::int32_t n) {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.configured_threads = n <= 0 ? 0 : (n > static_cast<std::int32_t>(kMaxPoolThreads) ? kMaxPoolThreads : n);
  s.discard();
}

std::int32_t get_max_threads() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.configured_threads;
}

void release_pool() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.discard();
}

std::uint32_t current_pool_size() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.pool_size;
}

}  // namespace orvane

#include "pool/shared_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "os/platform.h"

namespace orvane {
namespace {

struct PoolSlot {
  std::mutex mutex;
  std::int32_t configured_threads = 0;
  std::shared_ptr<ThreadPool> pool;
  std::uint32_t pool_size = 0;
  std::uint32_t usable_cpus = 0;   // 0 until asked for
  std::uint32_t assumed_cpus = 0;  // 0 unless a test set it
};

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// Made when the library is loaded, not on first use: a first-use guard that
// a fork catches half way stays taken forever in the child. Never
// destroyed: a thread still inside an operation while the process exits may
// reach the slot after static destructors have run.
PoolSlot* const the_slot = [] {
  auto* created = new PoolSlot;
  os::at_fork(before_fork, after_fork_in_parent, after_fork_in_child);
  return created;
}();

// Empties the slot at process end: the last pool is drained and joined. The
// hook is registered at first use, as exit hooks of other first-use state
// are; a flag, not an init guard, makes that happen once.
void release_at_exit() { release_pool(); }
std::atomic<bool> exit_hook_registered{false};

PoolSlot& slot() {
  if (!exit_hook_registered.load(std::memory_order_acquire) && !exit_hook_registered.exchange(true)) {
    std::atexit(release_at_exit);
  }
  return *the_slot;
}

// Caller holds the slot's mutex. The old pool is shut down here unless an
// operation still holds a share; then its last holder joins it.
void discard_locked(PoolSlot& s) {
  std::shared_ptr<ThreadPool> old = std::move(s.pool);
  s.pool_size = 0;
  old.reset();
}

// Keeps the slot consistent across fork: no other thread can be halfway
// through changing it in the child's copy.
void before_fork() { the_slot->mutex.lock(); }

void after_fork_in_parent() { the_slot->mutex.unlock(); }

void after_fork_in_child() {
  PoolSlot& s = *the_slot;
  // The workers did not survive the fork: tasks queued here would never run
  // and joining them would hang. Forget that pool without destroying it.
  if (s.pool) new std::shared_ptr<ThreadPool>(std::move(s.pool));
  s.pool_size = 0;
  // The child may be moved to another cgroup or affinity before its first
  // pool. An assumed count stays: a test's child runs what its parent would.
  s.usable_cpus = 0;
  s.mutex.unlock();
}

// Asked once: the cgroup files cost more than a small call should pay.
std::uint32_t usable_cpus_locked(PoolSlot& s) {
  if (s.assumed_cpus != 0) return s.assumed_cpus;
  if (s.usable_cpus == 0) s.usable_cpus = std::max<std::uint32_t>(os::usable_cpu_count(), 1);
  return s.usable_cpus;
}

std::uint32_t resolve_locked(PoolSlot& s, std::uint32_t requested) {
  std::uint32_t n = requested;
  if (n == 0) {
    n = static_cast<std::uint32_t>(s.configured_threads);
    if (n == 0) n = usable_cpus_locked(s);
  }
  return n > kMaxPoolThreads ? kMaxPoolThreads : n;
}

}  // namespace

std::uint32_t resolve_pool_size(std::uint32_t requested) {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return resolve_locked(s, requested);
}

std::uint32_t usable_cpus() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return usable_cpus_locked(s);
}

void assume_usable_cpus(std::uint32_t count) {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.assumed_cpus = count;
  s.usable_cpus = 0;
}

std::shared_ptr<ThreadPool> shared_pool(std::uint32_t requested) {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::uint32_t n = resolve_locked(s, requested);
  if (s.pool && n == s.pool_size) return s.pool;
  // Build first: if that fails, the slot keeps the pool it had.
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
  s.configured_threads =
      n <= 0 ? 0 : static_cast<std::int32_t>(std::min(static_cast<std::uint32_t>(n), kMaxPoolThreads));
  discard_locked(s);
}

std::int32_t get_max_threads() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.configured_threads;
}

void release_pool() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  discard_locked(s);
}

std::uint32_t current_pool_size() {
  PoolSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.pool_size;
}

}  // namespace orvane

// The process-wide pool that every parallel operation shares.
#pragma once

#include <cstdint>
#include <memory>

#include "pool/thread_pool.h"

namespace orvane {

constexpr std::uint32_t kMaxPoolThreads = 16;

// Effective worker count for a request: 0 means configured, then the CPUs
// this process may use (affinity and cgroup quota, read at the first need),
// at least 1; capped at 16.
std::uint32_t resolve_pool_size(std::uint32_t requested);

// The CPUs this process may use, as the automatic size counts them.
std::uint32_t usable_cpus();

// For tests: usable_cpus() and the automatic size take the process to have
// count CPUs, so a small machine runs the arrangements of a large one; 0
// measures again. A forked child keeps the assumption of its parent.
void assume_usable_cpus(std::uint32_t count);

// The shared pool, built or rebuilt to the effective size. The share keeps
// the pool alive even if another thread replaces or releases it meanwhile.
std::shared_ptr<ThreadPool> shared_pool(std::uint32_t requested);

void set_max_threads(std::int32_t n);
std::int32_t get_max_threads();
void release_pool();

// Worker count of the pool in the slot, 0 when empty (for tests).
std::uint32_t current_pool_size();

}  // namespace orvane

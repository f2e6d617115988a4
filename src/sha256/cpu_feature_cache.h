// Processor tests asked once and cached without a lock or an init guard that
// a fork could leave held in the child.
#pragma once

#include <atomic>

namespace orvane {

// Threads that find the answer unknown all ask the processor, which answers
// the same every time.
template <bool (*Query)()>
bool cached_cpu_answer() {
  static std::atomic<int> answer{0};  // 0 unknown, 1 no, 2 yes; constant-initialised
  int known = answer.load(std::memory_order_relaxed);
  if (known == 0) {
    known = Query() ? 2 : 1;
    answer.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

}  // namespace orvane

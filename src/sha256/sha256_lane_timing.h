// Timing lane kernels against each other, so that a processor with more
// than one picks by what it measures rather than by what some other
// processor measured. Built without any kernel's instruction-set flags: the
// kernels are only called through their table entries.
#pragma once

#include <cstddef>

#include "sha256/sha256.h"

namespace orvane {

// Most threads a timing runs at once.
constexpr unsigned kMostTimedThreads = 16;

// Bytes per second each kernel hashes over all its lanes, every lane busy
// with data in cache: the best of a few runs of 64 KiB per lane, a few
// milliseconds for three kernels on current processors. With `threads`
// above 1, that many threads (at most kMostTimedThreads) run each kernel at
// once, each over its own buffer, and the figure is what all of them hash
// together. Each kernel must be usable.
// False, timing nothing, when a buffer or a thread cannot be had.
bool time_lane_kernels(const LaneKernel* const* kernels, std::size_t count, double* bytes_per_second,
                       unsigned threads = 1);

}  // namespace orvane

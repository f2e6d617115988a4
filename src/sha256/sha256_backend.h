// The table of SHA-256 backends and lane kernels, the checks that admit
// them, and the once-per-process choice among them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sha256/sha256.h"

namespace orvane {

// Runs `block` once over the padded single-block message and compares the
// digest text; `length` must be at most 55.
bool backend_self_test(BlockFunction block, const char* message, std::size_t length, const char* expected);

// The backend for a requested name; nullptr counts as the empty name. A
// named backend is taken when this processor has it and it passes its
// self-tests; otherwise the automatic choice: "sha-ni", then "avx2", then
// "arm-sha2", whichever is first usable, else "scalar".
const Sha256Backend& resolve_backend(const char* requested);

// Every backend this build has, "scalar" first, whether this processor runs
// it or not (for tests).
std::vector<const Sha256Backend*> compiled_backends();

// "scalar" and every backend this processor runs correctly, in the order of
// preference after the portable one.
std::vector<const Sha256Backend*> available_backends();

// Resolved from OD_SHA256_BACKEND on first use.
const Sha256Backend& current_backend();

// Installs what resolve_backend(name) gives; true when that honours the name.
bool force_backend(const char* name);
std::string hash_backend();

// Every lane kernel this build has, whether this processor runs it or not
// (for tests and benchmarks).
std::vector<const LaneKernel*> compiled_lane_kernels();

// The processor has it and it passes its self-test; cached.
bool lane_kernel_usable(const LaneKernel& kernel);

// The kernel for many streams under `backend` on each of `at_once` threads
// that hash at the same time (1 to 16; beyond, as 16): a forced one if any,
// for every backend; else, where more than one of the backend's list runs
// here, the one fastest_lane_kernel measures at the first call for that
// backend and thread count, kept for the process. A kernel that wins alone
// can lose with every core running it: on a Zen 5 the 16-lane kernel beats
// SHA-NI's pair on one thread, yet the tree hash on fifteen ran at 12.1
// GB/s with it against 19.5 with the pair.
// OD_SHA256_LANES, read at the first call, forces a kernel by name as force_lane_kernel does.
const LaneKernel& lane_kernel_for(const Sha256Backend& backend, unsigned at_once = 1);

// Of `kernels`, the usable one that hashes the most over all its lanes with
// `at_once` threads running it, timed anew (for tests and benchmarks): the
// portable kernel is the last resort, never timed, and a lone usable kernel
// is taken untimed.
const LaneKernel& fastest_lane_kernel(const LaneKernelList& kernels, unsigned at_once = 1);

// Makes lane_kernel_for give the kernel called `name` for every backend
// until reset_lane_kernel. False, changing nothing, when this build has no
// kernel of that name or it is not usable here.
bool force_lane_kernel(const char* name);

// Back to each backend's measured choice; OD_SHA256_LANES is not read again.
void reset_lane_kernel();

}  // namespace orvane

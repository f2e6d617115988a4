// Every SHA-256 kernel this processor runs against OpenSSL's SHA-256 in the
// same process, on a 64 KiB buffer that stays in cache, so only the
// compression functions are compared. Each pass of each is timed alone and
// the fastest pass counts: on a shared machine, interference only ever adds
// time, so the minimum over thousands of passes is the stable figure.
// OpenSSL honours OPENSSL_ia32cap: run it with ":~0x20000000" to compare
// against its code for processors without the SHA extensions. The lane
// kernels follow, each lane over its own copy of the buffer, in bytes hashed
// per second over all lanes, then what the short timing behind the lane
// kernel choice measures for the backend in use, on one thread and on every
// CPU at once, and how long each choice takes.
//
// Usage: sha256_kernel_bench [passes]
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/platform.h"
#include "sha256/sha256.h"
#include "sha256/sha256_backend.h"
#include "sha256/sha256_lane_timing.h"
#include "sha256/sha256_multi.h"

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr std::size_t kBytes = 64 * 1024;

}  // namespace

int main(int argc, char** argv) {
  const long passes = argc > 1 ? std::atol(argv[1]) : 3000;
  if (passes < 1) {
    std::fprintf(stderr, "usage: %s [passes]\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> data(kBytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);

  std::vector<const orvane::Sha256Backend*> kernels = orvane::available_backends();
  std::vector<double> best(kernels.size() + 1, 1e30);
  std::vector<std::uint32_t> states(8 * kernels.size(), 0x6a09e667u);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) return 1;

  for (long p = 0; p < passes; ++p) {
    for (std::size_t k = 0; k < kernels.size(); ++k) {
      const double t0 = now();
      kernels[k]->blocks(&states[8 * k], data.data(), kBytes / 64);
      best[k] = std::min(best[k], now() - t0);
    }
    const double t0 = now();
    if (EVP_DigestUpdate(ctx, data.data(), kBytes) != 1) return 1;
    best.back() = std::min(best.back(), now() - t0);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);

  // Every kernel ran the same blocks from the same state.
  for (std::size_t k = 1; k < kernels.size(); ++k) {
    if (!std::equal(&states[0], &states[8], &states[8 * k])) {
      std::fprintf(stderr, "kernel %s disagrees with %s\n", kernels[k]->kernel, kernels[0]->kernel);
      return 1;
    }
  }
  const double mib = static_cast<double>(kBytes) / (1 << 20);
  const char* mask = std::getenv("OPENSSL_ia32cap");
  std::printf("fastest of %ld passes over %zu KiB in cache; OpenSSL with OPENSSL_ia32cap=%s\n", passes, kBytes / 1024,
              mask ? mask : "(unset)");
  std::printf("  %-10s %8.0f MiB/s\n", "openssl", mib / best.back());
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    std::printf("  %-10s %8.0f MiB/s  time / openssl %.3f\n", kernels[k]->kernel, mib / best[k], best[k] / best.back());
  }

  std::vector<const orvane::LaneKernel*> lane_kernels;
  for (const orvane::LaneKernel* k : orvane::compiled_lane_kernels()) {
    if (orvane::lane_kernel_usable(*k)) lane_kernels.push_back(k);
  }
  std::vector<std::uint8_t> lane_data(kBytes * orvane::kMaxLanes);
  for (std::size_t i = 0; i < lane_data.size(); ++i) lane_data[i] = data[i % kBytes];
  std::vector<double> lane_best(lane_kernels.size(), 1e30);
  std::uint32_t lane_states[orvane::kMaxLanes][8];
  std::uint32_t reference[8];
  const std::uint8_t* lane_ptrs[orvane::kMaxLanes];
  for (unsigned lane = 0; lane < orvane::kMaxLanes; ++lane) lane_ptrs[lane] = &lane_data[kBytes * lane];
  for (long p = 0; p < passes; ++p) {
    for (std::size_t k = 0; k < lane_kernels.size(); ++k) {
      for (auto& state : lane_states) std::fill(state, state + 8, 0x6a09e667u);
      const double t0 = now();
      lane_kernels[k]->blocks(lane_states, lane_ptrs, kBytes / 64);
      lane_best[k] = std::min(lane_best[k], now() - t0);
      // Every lane of every kernel hashed the same blocks from the same state.
      if (p == 0 && k == 0) std::copy(lane_states[0], lane_states[0] + 8, reference);
      for (unsigned lane = 0; lane < lane_kernels[k]->lanes; ++lane) {
        if (!std::equal(reference, reference + 8, lane_states[lane])) {
          std::fprintf(stderr, "lane %u of %s disagrees\n", lane, lane_kernels[k]->name);
          return 1;
        }
      }
    }
  }
  for (std::size_t k = 0; k < lane_kernels.size(); ++k) {
    const double bytes_mib = mib * lane_kernels[k]->lanes;
    std::printf("  %-14s %8.0f MiB/s over %2u lanes  time per byte / openssl %.3f\n", lane_kernels[k]->name,
                bytes_mib / lane_best[k], lane_kernels[k]->lanes,
                (lane_best[k] / lane_kernels[k]->lanes) / best.back());
  }

  // The process's first lane-kernel choices, one thread and every CPU
  // hashing at once, timed, and what another run of the same short timing
  // sees.
  const orvane::Sha256Backend& backend = orvane::current_backend();
  std::vector<const orvane::LaneKernel*> competing;
  for (const orvane::LaneKernel* k : backend.lane_kernels) {
    if (k != orvane::compiled_lane_kernels().front() && orvane::lane_kernel_usable(*k)) competing.push_back(k);
  }
  const unsigned cpus = std::min(std::max(orvane::os::usable_cpu_count(), 1u), orvane::kMostTimedThreads);
  for (unsigned at_once : {1u, cpus}) {
    const double t0 = now();
    const char* chosen = orvane::lane_kernel_for(backend, at_once).name;
    const double took = now() - t0;
    std::printf("lane kernel for %s on %u thread(s) at once: %s, chosen in %.2f ms\n", backend.name, at_once, chosen,
                took * 1e3);
    std::vector<double> speed(competing.size());
    if (!orvane::time_lane_kernels(competing.data(), competing.size(), speed.data(), at_once)) return 1;
    for (std::size_t k = 0; k < competing.size(); ++k) {
      std::printf("  %-14s %8.0f MiB/s over %2u lanes, %8.0f MiB/s per thread\n", competing[k]->name,
                  speed[k] / (1 << 20), competing[k]->lanes, speed[k] / (1 << 20) / at_once);
    }
  }
  return 0;
}

// Every SHA-256 kernel this processor runs against OpenSSL's SHA-256 in the
// same process, on a 64 KiB buffer that stays in cache, so only the
// compression functions are compared. Each pass of each is timed alone and
// the fastest pass counts: on a shared machine, interference only ever adds
// time, so the minimum over thousands of passes is the stable figure.
// OpenSSL honours OPENSSL_ia32cap: run it with ":~0x20000000" to compare
// against its code for processors without the SHA extensions.
//
// Usage: sha256_kernel_bench [passes]
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sha256/sha256.h"
#include "sha256/sha256_backend.h"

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
  std::printf("fastest of %ld passes over %zu KiB in cache; OpenSSL with OPENSSL_ia32cap=%s\n", passes,
              kBytes / 1024, mask ? mask : "(unset)");
  std::printf("  %-10s %8.0f MiB/s\n", "openssl", mib / best.back());
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    std::printf("  %-10s %8.0f MiB/s  time / openssl %.3f\n", kernels[k]->kernel, mib / best[k],
                best[k] / best.back());
  }
  return 0;
}

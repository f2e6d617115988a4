/*
 * Checks that hashing a whole stream and its consecutive parts in one paired object gives the
 * digests that separate one-stream hashers give. The random test drives both sides with the same
 * bytes and compares at each part close; the second pins the empty cases to fixed digests. Each
 * runs once per compiled backend.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha256/sha256.h"
#include "sha256/sha256_paired.h"
#include "sha256_backends_test_support.h"

namespace orvane {
namespace {

class PairedSha256Backends : public Sha256BackendTest {};

// Random runs of whole-only and shared bytes, parts closed at random points
// and feeds of every awkward length: the digests must be those of plain
// hashers given the same bytes.
TEST_P(PairedSha256Backends, MatchesSeparateHashersForAnyFeedPattern) {
  // The fixed seed repeats the same data and steps on each run, so a reported trial and step can
  // be reproduced.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(3 << 20);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::size_t lengths[] = {0, 1, 7, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 4096, 65537, 1 << 20};

  for (int trial = 0; trial < 40; ++trial) {
    PairedSha256 paired(backend());
    Sha256 whole(backend());
    Sha256 part(backend());
    std::size_t pos = 0;
    // Three draws of 1 << 20 use up the 3 << 20 bytes, ending a trial before 12 steps.
    for (int step = 0; step < 12 && pos < data.size(); ++step) {
      std::size_t n = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
      n = std::min(n, data.size() - pos);
      switch (rng() % 3) {
        case 0:
          paired.update_whole(data.data() + pos, n);
          whole.update(data.data() + pos, n);
          break;
        case 1:
          paired.update_both(data.data() + pos, n);
          whole.update(data.data() + pos, n);
          part.update(data.data() + pos, n);
          break;
        default:
          ASSERT_EQ(paired.finish_part(), part.final_hex()) << "trial " << trial << " step " << step;
          // Only the part restarts; the whole digest carries on across part boundaries.
          part = Sha256(backend());
          break;
      }
      // After a close, these n bytes are skipped by all three hashers, so they stay in step.
      pos += n;
    }
    ASSERT_EQ(paired.finish_part(), part.final_hex()) << "trial " << trial;
    ASSERT_EQ(paired.finish_whole(), whole.final_hex()) << "trial " << trial;
  }
}

TEST_P(PairedSha256Backends, EmptyPartsAndEmptyFile) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  PairedSha256 paired(backend());
  EXPECT_EQ(paired.finish_part(), empty);
  paired.update_both("abc", 3);
  EXPECT_EQ(paired.finish_part(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Closing a part starts an empty one, so a second close in a row must not repeat the digest of
  // "abc".
  EXPECT_EQ(paired.finish_part(), empty);
  EXPECT_EQ(paired.finish_whole(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

ORVANE_INSTANTIATE_FOR_EVERY_BACKEND(PairedSha256Backends);

}  // namespace
}  // namespace orvane

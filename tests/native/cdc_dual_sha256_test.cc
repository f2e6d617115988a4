/*
 * Feeds one byte stream to two SHA-256 hashers at once and compares each digest with one from an
 * independent hasher. The first stream covers everything since construction, while the second
 * starts afresh each time it is finished. The parameterized tests repeat this for each backend the
 * machine can run.
 */
#include "cdc/dual_sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sha256/sha256.h"
#include "sha256/sha256_backend.h"
#include "sha256/sha256_shani_check.h"

namespace orvane {
namespace {

std::vector<const Sha256Backend*> backends() {
  // The scalar backend needs no special instructions, so the list is never empty; the other joins
  // only after the CPU check, since its instructions would fault elsewhere.
  std::vector<const Sha256Backend*> out{&kScalarBackend};
  if (cpu_has_sha_extensions()) out.push_back(&kShaniBackend);
  return out;
}

class DualSha256Backends : public ::testing::TestWithParam<const Sha256Backend*> {};

TEST_P(DualSha256Backends, PairsOnlyWithTheShaExtensions) {
  EXPECT_EQ(DualSha256(*GetParam()).paired(), GetParam() == &kShaniBackend);
}

// Random updates with the second stream restarted at random points: both
// streams must give the digests of independent hashers over the same bytes,
// whatever their offsets within a block.
TEST_P(DualSha256Backends, MatchesTwoIndependentHashers) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = rng() % 300000;
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());

    DualSha256 dual(*GetParam());
    std::size_t second_start = 0;
    for (std::size_t pos = 0; pos < n;) {
      // A quarter of the updates are 0 to 129 bytes, up to just over two 64-byte blocks, so
      // partial blocks and empty updates occur.
      const std::size_t piece = std::min<std::size_t>(n - pos, rng() % 4 == 0 ? rng() % 130 : rng() % 70000);
      dual.update(data.data() + pos, piece);
      pos += piece;
      if (rng() % 3 == 0) {
        ASSERT_EQ(dual.finish_second(), sha256_hex(data.data() + second_start, pos - second_start))
            << "round " << round << " second stream " << second_start << ".." << pos;
        second_start = pos;
      }
    }
    // When the last restart fell at pos == n, this expects the digest of no bytes.
    EXPECT_EQ(dual.finish_second(), sha256_hex(data.data() + second_start, n - second_start));
    EXPECT_EQ(dual.finish_first(), sha256_hex(data.data(), n)) << "round " << round;
  }
}

TEST_P(DualSha256Backends, EmptyStreams) {
  DualSha256 dual(*GetParam());
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(dual.finish_second(), empty);
  dual.update("abc", 3);
  EXPECT_EQ(dual.finish_second(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Finishing twice with no update between gives the empty digest, so nothing of "abc" may survive
  // the restart.
  EXPECT_EQ(dual.finish_second(), empty);
  EXPECT_EQ(dual.finish_first(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

INSTANTIATE_TEST_SUITE_P(All, DualSha256Backends, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return std::string(info.param == &kScalarBackend ? "scalar" : "shani"); });

}  // namespace
}  // namespace orvane

/*
 * Holds the SHA-256 backends to published digests and to the portable block function. The
 * fixture's parameterised tests go from hashing a message as a whole or in pieces, through runs of
 * blocks and two interleaved streams, down to one block on a random state. The plain tests below
 * them cover the table of backends, the self-test and the choice by name. Random input comes from
 * generators with fixed seeds, so a failure shows up again on the next run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha256/sha256.h"
#include "sha256/sha256_arm_sha2_check.h"
#include "sha256/sha256_avx2_check.h"
#include "sha256/sha256_backend.h"
#include "sha256/sha256_block_scalar.h"
#include "sha256/sha256_shani_check.h"
#include "sha256_backends_test_support.h"

namespace orvane {
namespace {

struct Vector {
  // The digest is in lowercase hex, the form that final_hex() is compared with.
  std::string message;
  const char* digest;
};

// From FIPS 180-4 examples (NIST CSRC "SHA256.pdf", one-block and two-block
// messages) plus the empty message.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Every entry of each backend against the portable block function, which is
// the reference.
class Sha256Backends : public Sha256BackendTest {};

TEST_P(Sha256Backends, KnownAnswersOneShotRandomSplitsAndBytewise) {
  std::mt19937 rng(1234);
  for (const Vector& v : kVectors) {
    Sha256 one(backend());
    one.update(v.message.data(), v.message.size());
    EXPECT_EQ(one.final_hex(), v.digest);

    Sha256 pieces(backend());
    for (std::size_t pos = 0; pos < v.message.size();) {
      // Lengths run from 0 to 199, so pieces may be empty, stay inside a 64-byte block or span
      // several. A draw of 0 leaves pos where it is and the loop draws again; the minimum cuts the
      // last piece to what remains.
      const std::size_t n = std::min<std::size_t>(rng() % 200, v.message.size() - pos);
      pieces.update(v.message.data() + pos, n);
      pos += n;
    }
    EXPECT_EQ(pieces.final_hex(), v.digest);

    // One byte per call fills the block buffer through its partial lengths. The million-byte
    // message is left out here; the others have at most 56 bytes, where padding already needs a
    // second block (56 + 1 + 8 = 65).
    if (v.message.size() <= 1000) {
      Sha256 bytes(backend());
      for (char c : v.message) bytes.update(&c, 1);
      EXPECT_EQ(bytes.final_hex(), v.digest);
    }
  }
}

TEST_P(Sha256Backends, MultiBlockMatchesSingleBlockCalls) {
  std::mt19937 rng(99);
  std::vector<std::uint8_t> data(64 * 37);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::uint32_t a[8], b[8];
  // Both states start equal, so a difference at the end comes from the block functions alone.
  for (int i = 0; i < 8; ++i) a[i] = b[i] = rng();
  // 37 is odd: a path that takes blocks in pairs has one left over. The backend is compared with
  // its own single-block entry here, and with the scalar one in the loop below.
  backend().blocks(a, data.data(), 37);
  for (int i = 0; i < 37; ++i) backend().block(b, data.data() + 64 * i);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof(a)));
  // Every count from 0 up, at odd addresses: the pair, pipelined and
  // lone-block paths of the vector backends.
  for (std::size_t count = 0; count <= 9; ++count) {
    // The furthest read ends at 3 + 64 * 9 = 579, well inside the 2368 bytes of data. A count of 0
    // must leave the state as it was.
    for (std::size_t offset : {1u, 3u}) {
      for (int i = 0; i < 8; ++i) a[i] = b[i] = rng();
      backend().blocks(a, data.data() + offset, count);
      for (std::size_t i = 0; i < count; ++i) sha256_block_scalar(b, data.data() + offset + 64 * i);
      EXPECT_EQ(0, std::memcmp(a, b, sizeof(a))) << count << " blocks at offset " << offset;
    }
  }
}

TEST_P(Sha256Backends, MatchesScalarOnRandomStatesAndBlocksAtOddAddresses) {
  std::mt19937_64 rng(42);
  // The state ends at 7 + 32 = 39 at the latest and the block starts at 40 at the earliest, so
  // they never overlap. The block ends by 55 + 64 = 119, within the 128 bytes.
  alignas(16) std::uint8_t storage[128];  // state at 0..7, block at 40..55
  for (int round = 0; round < 2000; ++round) {
    const std::size_t state_off = rng() % 8;  // odd and even addresses
    const std::size_t block_off = rng() % 16;
    std::uint8_t* state_bytes = storage + state_off;
    std::uint8_t* block = storage + 40 + block_off;
    for (int i = 0; i < 32; ++i) state_bytes[i] = static_cast<std::uint8_t>(rng());
    for (int i = 0; i < 64; ++i) block[i] = static_cast<std::uint8_t>(rng());
    std::uint32_t expected[8];
    // Copied out because state_bytes may lie at an odd address; the reference then works on an
    // aligned array, and the original bytes stay untouched for the backend.
    std::memcpy(expected, state_bytes, sizeof(expected));
    sha256_block_scalar(expected, block);
    backend().block(reinterpret_cast<std::uint32_t*>(state_bytes), block);
    std::uint32_t got[8];
    std::memcpy(got, state_bytes, sizeof(got));
    ASSERT_EQ(0, std::memcmp(expected, got, sizeof(got))) << "round " << round;
  }
}

// Streams at different offsets, so that each lane reads other addresses;
// the result must be that of the streams hashed one after the other.
TEST_P(Sha256Backends, InterleavedStreamsEqualOneAfterTheOther) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> data(64 * 40 + 64 + 1);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t first : {0u, 1u}) {
    // Shifts 0, 9, ... 63. With first and shift both 0 the two streams read the same bytes from
    // different states. The furthest read ends at 63 + 64 * 39 = 2559 of 2625.
    for (std::size_t shift = 0; shift < 64; shift += 9) {
      for (std::size_t blocks : {0u, 1u, 2u, 39u}) {
        std::uint32_t a[8], b[8], ra[8], rb[8];
        // The comma joins two assignments in one loop body: both streams get their own random
        // state, with a copy for the reference.
        for (int i = 0; i < 8; ++i) ra[i] = a[i] = rng(), rb[i] = b[i] = rng();
        backend().blocks_x2(a, data.data() + first, b, data.data() + shift, blocks);
        sha256_blocks_scalar(ra, data.data() + first, blocks);
        sha256_blocks_scalar(rb, data.data() + shift, blocks);
        EXPECT_EQ(0, std::memcmp(a, ra, sizeof a)) << first << " " << shift << " " << blocks;
        EXPECT_EQ(0, std::memcmp(b, rb, sizeof b)) << first << " " << shift << " " << blocks;
      }
    }
  }
}

ORVANE_INSTANTIATE_FOR_EVERY_BACKEND(Sha256Backends);

// The table holds every backend and build this processor has; none silently
// missing.
TEST(Sha256Backend, TableHoldsEveryBackendThisProcessorHas) {
  std::vector<std::string> kernels;
  for (const Sha256Backend* b : available_backends()) kernels.push_back(b->kernel);
  // The comparison below is by position, so this order is part of the check: a processor with only
  // AVX2 and BMI2 must give "scalar", "avx2".
  std::vector<std::string> expected{"scalar"};
  if (cpu_has_sha_extensions()) expected.push_back("sha-ni");
  if (cpu_has_avx2_avx512vl()) expected.push_back("avx2-vl");
  if (cpu_has_avx2_bmi2()) expected.push_back("avx2");
  if (cpu_has_arm_sha2()) expected.push_back("arm-sha2");
  EXPECT_EQ(kernels, expected);
}

TEST(Sha256Backend, SelfTestRejectsAWrongBlockFunction) {
  // Wrong by a single bit: "abc" fits in one block, so the flip happens once and the digest would
  // begin ba7816be instead of ba7816bf. The scalar function passes with the same arguments, which
  // ties the refusal to that bit.
  auto broken = [](std::uint32_t* state, const std::uint8_t* block) {
    sha256_block_scalar(state, block);
    state[0] ^= 1;
  };
  EXPECT_FALSE(backend_self_test(broken, "abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_TRUE(backend_self_test(sha256_block_scalar, "abc", 3,
                                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Sha256Backend, ResolveHonoursNamesAndFallsBackToAutomatic) {
  // The automatic order of preference, written out independently of the resolver.
  const char* automatic = cpu_has_sha_extensions() ? "sha-ni"
                          : cpu_has_avx2_bmi2()    ? "avx2"
                          : cpu_has_arm_sha2()     ? "arm-sha2"
                                                   : "scalar";
  // A known name that this processor cannot run resolves to the automatic choice, not to an error.
  const char* avx2 = cpu_has_avx2_bmi2() ? "avx2" : automatic;
  const char* arm_sha2 = cpu_has_arm_sha2() ? "arm-sha2" : automatic;
  const char* sha_ni = cpu_has_sha_extensions() ? "sha-ni" : automatic;
  struct Case {
    const char* requested;
    const char* expected;
  };
  // Names match exactly: "SCALAR", "AVX2" and "avx2 " with its trailing space count as unknown. On
  // a processor with SHA extensions "avx2 " therefore gives "sha-ni", while "avx2" gives "avx2" if
  // that is available.
  const Case cases[] = {{nullptr, automatic}, {"", automatic},       {"auto", automatic},    {"scalar", "scalar"},
                        {"sha-ni", sha_ni},   {"SCALAR", automatic}, {"arm-sha2", arm_sha2}, {"avx2", avx2},
                        {"AVX2", automatic},  {"avx2 ", automatic}};
  for (const Case& c : cases) {
    EXPECT_STREQ(resolve_backend(c.requested).name, c.expected) << (c.requested ? c.requested : "(null)");
  }
  // "avx2" takes the faster of its two builds.
  if (cpu_has_avx2_avx512vl()) EXPECT_STREQ(resolve_backend("avx2").kernel, "avx2-vl");
}

}  // namespace
}  // namespace orvane

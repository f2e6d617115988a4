/*
 * Checks the cutter that splits a byte stream into chunks by its content. Its two entry points
 * must agree: feed() takes one byte and says whether a chunk ends there, while scan() takes a
 * buffer and stops right after a boundary. Fixed tables pin the hash, the mask, the start of the
 * tail and known boundary lists, and feed() then serves as the reference for scan() on random
 * data, sizes and announced totals. A cutter keeps its state from call to call, so bytes must
 * reach it in stream order and each run needs a new one.
 */
#include "cdc/gear_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Offsets = std::vector<std::uint64_t>;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes pattern(std::size_t n, unsigned modulus) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % modulus);
  return out;
}

// Takes the low byte of one draw per output byte, so n also decides which draws a caller gets from
// rng afterwards.
Bytes random_bytes(std::size_t n, std::mt19937_64& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The reference list: pos() counts the bytes taken so far, so read right after a cut it is the
// offset at which the next chunk starts. The end of the data is not added as a boundary.
Offsets feed_boundaries(std::uint64_t min, std::uint64_t avg, std::uint64_t max, std::uint64_t total,
                        const Bytes& data) {
  CdcCutter cutter(min, avg, max, total);
  Offsets out;
  for (std::uint8_t b : data) {
    if (cutter.feed(b)) out.push_back(cutter.pos());
  }
  return out;
}

// Feeds `data` to scan() in buffers of `piece` bytes (the last may be shorter).
Offsets scan_boundaries(std::uint64_t min, std::uint64_t avg, std::uint64_t max, std::uint64_t total, const Bytes& data,
                        std::size_t piece) {
  CdcCutter cutter(min, avg, max, total);
  Offsets out;
  // One cutter lives across the buffers, so a chunk or a hash window that spans two of them has to
  // come out as if the data were in one piece.
  for (std::size_t off = 0; off < data.size(); off += piece) {
    const std::uint8_t* p = data.data() + off;
    std::size_t left = std::min(piece, data.size() - off);
    // scan() returns early at a boundary, so one buffer may take several calls. Progress on each
    // call is what ends this loop.
    while (left > 0) {
      const CdcCutter::Scan s = cutter.scan(p, left);
      EXPECT_GT(s.consumed, 0u);
      if (s.boundary) out.push_back(cutter.pos());
      p += s.consumed;
      left -= s.consumed;
    }
  }
  EXPECT_EQ(cutter.pos(), data.size());
  return out;
}

TEST(GearTable, MatchesCheckValues) {
  const auto& g = gear_table();
  EXPECT_EQ(g[0], 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g[1], 0x06C45D188009454FULL);
  EXPECT_EQ(g[2], 0xF88BB8A8724C81ECULL);
  EXPECT_EQ(g[3], 0x1B39896A51A8749BULL);
  EXPECT_EQ(g[255], 0xCBDC6D34B7C7534DULL);
  // The same address on a second call shows that the table is one shared object and not a copy.
  EXPECT_EQ(&g, &gear_table());
}

TEST(CdcCutter, HashShiftsLeftAndAddsWithWraparound) {
  const auto& g = gear_table();
  // With 200 bytes against a minimum of 1000 no boundary falls in the compared stretch, so the
  // plain recurrence below is the whole expectation.
  CdcCutter cutter(1000, 1000, 1000, 1000000);
  std::uint64_t expected = 0;
  for (unsigned i = 0; i < 200; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i * 37 + 11);
    cutter.feed(b);
    // Unsigned arithmetic drops the carry. After 64 further doublings a byte's table value has
    // left the 64 bits, so the hash depends on the last 64 bytes only, and 200 steps go well past
    // that point.
    expected = expected * 2 + g[b];
    ASSERT_EQ(cutter.hash(), expected) << "after byte " << i;
  }
}

struct MaskCase {
  std::uint64_t avg;
  std::uint64_t mask;
};

class CutMask : public ::testing::TestWithParam<MaskCase> {};

// The mask follows the power of two at or below avg: 3 MiB rounds down to 2 MiB and gives
// 0x1FFFFF, while 2 MiB - 1 falls to 1 MiB and gives 0xFFFFF. An avg of 0 or 1 gives an empty
// mask.
TEST_P(CutMask, IsLargestPowerOfTwoNotAboveAvgMinusOne) {
  EXPECT_EQ(cut_mask(GetParam().avg), GetParam().mask);
  // For avg 0 this triple has avg below min, so the case needs a constructor that does not apply
  // check_chunk_sizes itself.
  EXPECT_EQ(CdcCutter(1, GetParam().avg, UINT64_MAX, 0).mask(), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(All, CutMask,
                         ::testing::Values(MaskCase{0, 0}, MaskCase{1, 0}, MaskCase{2, 1}, MaskCase{3, 1},
                                           MaskCase{4, 3}, MaskCase{2 * MiB, 0x1FFFFF}, MaskCase{3 * MiB, 0x1FFFFF},
                                           MaskCase{2 * MiB - 1, 0xFFFFF}, MaskCase{1ULL << 62, (1ULL << 62) - 1},
                                           MaskCase{(1ULL << 63) - 1, (1ULL << 62) - 1},
                                           MaskCase{1ULL << 63, (1ULL << 63) - 1},
                                           MaskCase{UINT64_MAX, (1ULL << 63) - 1}));

// 230 - 32 = 198 is the last offset that still leaves a minimum-sized chunk behind it. Totals of
// 32 and 0 must stop at zero instead of wrapping around.
TEST(CdcCutter, TailStartIsTotalMinusMinOrZero) {
  EXPECT_EQ(CdcCutter(32, 64, 100, 230).tail_start(), 198u);
  EXPECT_EQ(CdcCutter(32, 64, 100, 33).tail_start(), 1u);
  EXPECT_EQ(CdcCutter(32, 64, 100, 32).tail_start(), 0u);
  EXPECT_EQ(CdcCutter(32, 64, 100, 0).tail_start(), 0u);
}

TEST(CheckChunkSizes, RejectsBadTriplesWithExactMessage) {
  const std::uint64_t bad[][3] = {{0, 0, 0}, {0, 4, 8}, {0, 1, UINT64_MAX}, {5, 4, 8}, {1, 8, 4}, {2, 1, 1}};
  for (const auto& t : bad) {
    try {
      check_chunk_sizes(t[0], t[1], t[2]);
      // A non-fatal failure, so the remaining triples are still tried.
      ADD_FAILURE() << t[0] << "," << t[1] << "," << t[2] << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid chunk sizes: require min <= avg <= max, min > 0");
    }
  }
  const std::uint64_t good[][3] = {
      {1, 1, 1}, {8, 8, 8}, {1, 2, 3}, {512 * KiB, 2 * MiB, 8 * MiB}, {UINT64_MAX, UINT64_MAX, UINT64_MAX}};
  for (const auto& t : good) EXPECT_NO_THROW(check_chunk_sizes(t[0], t[1], t[2]));
}

struct BoundaryCase {
  const char* name;
  std::uint64_t min, avg, max;
  // A function instead of the bytes themselves, so the 16 to 20 MiB inputs exist only while their
  // case runs.
  Bytes (*data)();
  std::int64_t extra;  // bytes fed minus bytes announced
  std::size_t count;   // number of boundaries
  Offsets head;        // first boundaries (all of them when tail is empty)
  Offsets tail;        // last boundaries
};

// Both ends are included: every(100, 100, 900) gives nine offsets. The step must be above zero.
Offsets every(std::uint64_t step, std::uint64_t from, std::uint64_t to) {
  Offsets out;
  for (std::uint64_t v = from; v <= to; v += step) out.push_back(v);
  return out;
}

// Zeros are cut at the maximum unless that would strand a remainder shorter than the minimum. For
// 230 zeros with 32/64/100 the first cut is at 100; a second at 200 would leave 30 bytes, so it
// moves forward to 230 - 32 = 198. With 1000 zeros the last chunk runs from 900 to the end
// exactly, and nothing moves.
const BoundaryCase kBoundaryCases[] = {
    {"zeros_20MiB_defaults",
     512 * KiB,
     2 * MiB,
     8 * MiB,
     [] { return zeros(20971520); },
     0,
     2,
     {8388608, 16777216},
     {}},
    {"zeros_17039360_defaults_tail_rule",
     512 * KiB,
     2 * MiB,
     8 * MiB,
     [] { return zeros(17039360); },
     0,
     2,
     {8388608, 16515072},
     {}},
    {"zeros_230_tail_rule", 32, 64, 100, [] { return zeros(230); }, 0, 2, {100, 198}, {}},
    {"zeros_1000_tail_rule_idle", 32, 64, 100, [] { return zeros(1000); }, 0, 9, every(100, 100, 900), {}},
    {"mod256_5000",
     16,
     64,
     256,
     [] { return pattern(5000, 256); },
     0,
     59,
     {22, 79, 197, 278, 335, 453, 534, 591},
     {4805, 4886, 4943}},
    {"mod251_3000",
     64,
     256,
     1024,
     [] { return pattern(3000, 251); },
     0,
     11,
     {273, 524, 775, 1026, 1277, 1528, 1779, 2030, 2281, 2532, 2783},
     {}},
    {"ones_300", 1, 1, 1, [] { return pattern(300, 251); }, 0, 299, every(1, 1, 299), {}},
    {"eights_200_zeros", 8, 8, 8, [] { return zeros(200); }, 0, 24, every(8, 8, 192), {}},
    {"eights_200_pattern", 8, 8, 8, [] { return pattern(200, 7); }, 0, 24, every(8, 8, 192), {}},
    {"total_below_min", 64, 128, 4096, [] { return zeros(60); }, 0, 0, {}, {}},
    {"total_equals_min", 64, 128, 4096, [] { return pattern(64, 3); }, 0, 0, {}, {}},
    // 130 bytes fed but 100 announced: 92 is the last place a boundary may fall.
    {"fed_more_than_announced", 8, 8, 8, [] { return zeros(130); }, 30, 11, every(8, 8, 88), {}},
    // Fewer bytes fed than announced: the cuts of the announced length, up to
    // where the input stops (230 zeros cut at 100 and 198).
    {"fed_less_than_announced", 32, 64, 100, [] { return zeros(150); }, -80, 1, {100}, {}},
    {"fed_less_than_announced_cuts", 8, 8, 8, [] { return zeros(100); }, -100, 12, every(8, 8, 96), {}},
};

// GoogleTest finds this overload by the argument's type and prints the name in place of the
// struct's raw bytes.
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class Boundaries : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(Boundaries, FeedAndScanMatchVector) {
  const BoundaryCase& c = GetParam();
  const Bytes data = c.data();
  // Computed signed because extra may be negative: 130 fed with extra 30 announces 100, and 150
  // fed with extra -80 announces 230.
  const std::uint64_t total = static_cast<std::uint64_t>(static_cast<std::int64_t>(data.size()) - c.extra);
  const Offsets got = feed_boundaries(c.min, c.avg, c.max, total, data);
  // Fatal, because the iterator arithmetic below would leave the list if it were shorter than head
  // or tail. Where both are given, boundaries between them are checked by count alone.
  ASSERT_EQ(got.size(), c.count);
  EXPECT_EQ(Offsets(got.begin(), got.begin() + c.head.size()), c.head);
  EXPECT_EQ(Offsets(got.end() - c.tail.size(), got.end()), c.tail);
  // 64 and 65 sit at the edge of the hash's 64-byte reach; 1 << 20 hands over the smaller inputs
  // in a single buffer.
  const std::size_t pieces[] = {1, 7, 64, 65, 4093, 1 << 20};
  for (std::size_t piece : pieces) {
    // For 20 MiB this skips the sizes up to 65 (20971520 / 65 is about 322000) and keeps 4093 and
    // 1 MiB.
    if (data.size() / piece > 200000) continue;  // byte-sized buffers on MiB inputs add nothing
    EXPECT_EQ(scan_boundaries(c.min, c.avg, c.max, total, data, piece), got) << "buffers of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Boundaries, ::testing::ValuesIn(kBoundaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Byte streams the hash rule treats very differently: random, constant,
// short periods and long runs of one byte between random stretches.
Bytes random_input(std::size_t n, std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return zeros(n);
    case 1:
      // A modulus of 1 gives zeros again. Above 256 the cast wraps, so modulus 300 repeats 0 to
      // 255 followed by 0 to 43.
      return pattern(n, 1 + static_cast<unsigned>(rng() % 300));
    case 2: {
      Bytes out = random_bytes(n, rng);
      // The header has no increment because the body moves i twice: over the run it overwrites,
      // then over a gap left random. Either may have length zero.
      for (std::size_t i = 0; i < n;) {
        const std::size_t run = rng() % 200;
        const std::uint8_t v = static_cast<std::uint8_t>(rng() % 3);
        for (std::size_t k = 0; k < run && i < n; ++k, ++i) out[i] = v;
        i += rng() % 300;
      }
      return out;
    }
    default:
      return random_bytes(n, rng);
  }
}

struct Sizes {
  std::uint64_t min, avg, max;
};

Sizes random_sizes(std::mt19937_64& rng) {
  static const Sizes fixed[] = {{1, 1, 1},   {8, 8, 8},    {16, 64, 256}, {1, 2, 3},      {3, 1 << 20, 1 << 21},
                                {2, 16, 40}, {63, 64, 65}, {64, 64, 64},  {100, 128, 150}};
  // A third of the draws use these hand-picked triples, with equal limits and limits one apart.
  if (rng() % 3 == 0) return fixed[rng() % (sizeof(fixed) / sizeof(fixed[0]))];
  // Log-uniform sizes so tiny minimums (below the mask width) and large
  // masks both come up often.
  auto log_uniform = [&](std::uint64_t lo, unsigned max_bits) {
    // Picks a power of two, then a value from it up to just below its double: v = 8 gives 8 to 15.
    const std::uint64_t v = std::uint64_t{1} << (rng() % max_bits);
    return std::max(lo, v + rng() % v);
  };
  Sizes s;
  s.min = log_uniform(1, 12);
  // Each size is the one before plus something not negative, so min <= avg <= max holds by
  // construction. One time in four the addition is zero, which makes two limits equal.
  s.avg = s.min + (rng() % 4 == 0 ? 0 : log_uniform(0, 13));
  s.max = s.avg + (rng() % 4 == 0 ? 0 : log_uniform(0, 14));
  return s;
}

// Runs scan() in random buffer sizes against a lock-stepped feed() cutter:
// after every call both must agree on boundary, pos, chunk start and hash.
void check_lockstep(const Sizes& s, std::uint64_t total, const Bytes& data, std::mt19937_64& rng) {
  CdcCutter fast(s.min, s.avg, s.max, total);
  CdcCutter slow(s.min, s.avg, s.max, total);
  std::size_t off = 0;
  while (off < data.size()) {
    // A quarter of the calls offer at most 8 bytes, so scan() often has to stop and resume within
    // a hash window.
    const std::size_t cap = rng() % 4 == 0 ? 1 + rng() % 8 : 1 + rng() % 3000;
    const std::size_t len = std::min(cap, data.size() - off);
    const CdcCutter::Scan r = fast.scan(data.data() + off, len);
    ASSERT_GT(r.consumed, 0u);
    ASSERT_LE(r.consumed, len);
    for (std::size_t i = 0; i < r.consumed; ++i) {
      const bool cut = slow.feed(data[off + i]);
      const bool last = i + 1 == r.consumed;
      // feed() may cut only at the last byte scan() consumed, and only if scan() reported it; a
      // boundary that scan() ran over shows up here.
      ASSERT_EQ(cut, last && r.boundary) << "sizes " << s.min << "/" << s.avg << "/" << s.max << " total " << total
                                         << " n " << data.size() << " at " << off + i;
    }
    // Without a boundary scan() has no reason to stop early and must take the whole buffer.
    if (!r.boundary) ASSERT_EQ(r.consumed, len);
    ASSERT_EQ(fast.pos(), slow.pos());
    ASSERT_EQ(fast.chunk_start(), slow.chunk_start());
    // A wrong hash may change a boundary only much later, so comparing it after each call finds
    // the error where it arises.
    ASSERT_EQ(fast.hash(), slow.hash()) << "at " << fast.pos();
    off += r.consumed;
  }
}

// Half of the draws announce the true length. The others are up to 499 off in either direction,
// zero, or within two of the largest value, where arithmetic on the total could wrap.
std::uint64_t random_total(std::size_t n, std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return n + rng() % 500;
    case 1:
      return n - std::min<std::size_t>(n, rng() % 500);
    case 2:
      return rng() % 2 == 0 ? 0 : UINT64_MAX - rng() % 3;
    default:
      return n;
  }
}

void run_random_equivalence(std::uint64_t seed, int iterations, std::size_t max_len) {
  // One generator feeds sizes, data, total and buffer lengths in turn, so a seed reproduces a run
  // only while the order and number of draws stay the same.
  std::mt19937_64 rng(seed);
  for (int it = 0; it < iterations; ++it) {
    const Sizes s = random_sizes(rng);
    const std::size_t n = rng() % (max_len + 1);
    const Bytes data = random_input(n, rng);
    const std::uint64_t total = random_total(n, rng);
    SCOPED_TRACE("iteration " + std::to_string(it));
    check_lockstep(s, total, data, rng);
    // A fatal assertion leaves only check_lockstep, so the loop has to look for it and stop.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(CdcCutterScan, EqualsFeedOnRandomInputsSizesAndTotals) { run_random_equivalence(20240601, 1500, 20000); }

TEST(CdcCutterScan, EqualsFeedOnLongInputsWithLargeMasks) {
  // Realistic shapes: kilobyte minimums, masks of 12-16 bits, a few chunks.
  std::mt19937_64 rng(7);
  for (int it = 0; it < 12; ++it) {
    const std::uint64_t min = 1 + rng() % 8192;
    const std::uint64_t avg = min + (std::uint64_t{1} << (12 + rng() % 5));
    const std::uint64_t max = avg + rng() % (4 * avg);
    const std::size_t n = 200000 + rng() % 300000;
    const Bytes data = rng() % 2 ? random_bytes(n, rng) : random_input(n, rng);
    check_lockstep({min, avg, max}, random_total(n, rng), data, rng);
    if (HasFatalFailure()) return;
  }
}

// Longer run for manual fuzzing: ORVANE_CDC_FUZZ_ITERATIONS=1000000.
TEST(CdcCutterScan, FuzzLoop) {
  const char* env = std::getenv("ORVANE_CDC_FUZZ_ITERATIONS");
  const int iterations = env ? std::atoi(env) : 3000;
  const char* seed_env = std::getenv("ORVANE_CDC_FUZZ_SEED");
  const std::uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : std::random_device{}();
  // Shown with a failure, so that a run with a random seed can be repeated. The failing iteration
  // depends on the draws before it, so the repeat needs at least as many iterations.
  SCOPED_TRACE("ORVANE_CDC_FUZZ_SEED=" + std::to_string(seed));
  run_random_equivalence(seed, iterations, 3000);
}

TEST(CdcCutter, CuttersOnSeveralThreadsAgree) {
  std::mt19937_64 rng(3);
  const Bytes data = random_bytes(300000, rng);
  const Offsets expected = feed_boundaries(64, 4096, 16384, data.size(), data);
  // Makes sure there are enough boundaries for the agreement below to mean something.
  ASSERT_GT(expected.size(), 10u);
  // Sized before the threads start: each one writes to its own element through a reference, which
  // growth of the vector would invalidate. The input is shared but only read.
  std::vector<Offsets> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&] { out = scan_boundaries(64, 4096, 16384, data.size(), data, 1 << 16); });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : got) EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace orvane

/*
 * Checks that cutting a byte stream into chunks on several threads gives the same cuts, and leaves
 * the cutter in the same state, as a serial pass. Generated data goes through scan_parallel(),
 * cut_parallel() or StretchAhead, and through a reference that is either CdcCutter::scan() or a
 * plain feed of single bytes. In most tests both sides are reduced to a State and compared by
 * expect_same(). Random generators start from fixed seeds, so that a failing round can be
 * repeated. Other tests cover failing input and pools whose workers are all busy.
 */
#include "cdc/parallel_cuts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdc/gear_cutter.h"
#include "cdc/stretch_ahead.h"
#include "pool/thread_pool.h"

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Offsets = std::vector<std::uint64_t>;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

struct Sizes {
  std::uint64_t min, avg, max;
};

std::ostream& operator<<(std::ostream& os, const Sizes& s) { return os << s.min << "/" << s.avg << "/" << s.max; }

// The cutter is built with a total of 0, so the tests count on the threshold following from the
// three sizes and not from the announced length.
std::uint64_t threshold_of(const Sizes& s) { return parallel_cut_threshold(CdcCutter(s.min, s.avg, s.max, 0)); }

// What the data looks like: content cuts everywhere, or long stretches
// where only the maximum (or nothing) cuts.
enum class Kind { kRandom, kZeros, kShortPattern, kRandomWithRuns };

const char* name_of(Kind k) {
  switch (k) {
    case Kind::kRandom:
      return "random";
    case Kind::kZeros:
      return "zeros";
    case Kind::kShortPattern:
      return "short_pattern";
    case Kind::kRandomWithRuns:
      return "random_with_runs";
  }
  return "?";
}

// The result depends only on the arguments and the generator's state. Zeros and the short pattern
// return before drawing from rng, so they leave its sequence where it was.
Bytes make_data(Kind kind, std::size_t n, std::mt19937_64& rng) {
  Bytes out(n, 0);
  if (kind == Kind::kZeros) return out;
  if (kind == Kind::kShortPattern) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 7);
    return out;
  }
  // Each draw fills eight bytes, lowest first, which gives the same data whatever the byte order
  // of the machine.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  // The bytes the loop above could not fill: for n = 13 it stops after 8, and offsets 8 to 12 take
  // one draw each.
  for (std::size_t i = n - n % 8; i < n; ++i) out[i] = static_cast<std::uint8_t>(rng());
  // The check for n > 0 keeps the remainder below from dividing by zero.
  if (kind == Kind::kRandomWithRuns && n > 0) {
    // Runs of zeros or of a 3-byte pattern up to several MiB long, starting
    // anywhere, so that the maximum cuts out of step with the stretches.
    for (int r = 0; r < 6; ++r) {
      const std::size_t at = rng() % n;
      // Clipped to the end of the data. Runs may overlap, in which case the later one overwrites
      // the earlier.
      const std::size_t len = std::min<std::size_t>(rng() % (6 * MiB), n - at);
      const bool zero = rng() % 2 == 0;
      for (std::size_t i = 0; i < len; ++i) out[at + i] = zero ? 0 : static_cast<std::uint8_t>(i % 3);
    }
  }
  return out;
}

// Besides the cuts, the state a cutter carries into the next bytes. Two cutters may agree on all
// cuts so far and still part later if their chunk start or hash differ.
struct State {
  Offsets cuts;
  std::uint64_t pos, chunk_start, hash;
};

// Takes the cuts by value: a caller that passes its running list keeps it and goes on appending,
// while fed_state() moves its own in.
State state_of(const CdcCutter& c, Offsets cuts) { return {std::move(cuts), c.pos(), c.chunk_start(), c.hash()}; }

// The reference: every byte fed one by one.
State fed_state(const Sizes& s, const Bytes& data, std::uint64_t total) {
  CdcCutter fed(s.min, s.avg, s.max, total);
  Offsets cuts;
  for (std::uint8_t b : data) {
    // A cut is the position right after the byte that completed the chunk, the same convention as
    // in the scan() loops below.
    if (fed.feed(b)) cuts.push_back(fed.pos());
  }
  return state_of(fed, std::move(cuts));
}

std::string label_of(int round, Kind kind, const Sizes& s) {
  return "round " + std::to_string(round) + " " + name_of(kind) + " sizes " + std::to_string(s.min) + "/" +
         std::to_string(s.avg) + "/" + std::to_string(s.max);
}

// The counts are compared first, so that the loop stays inside both lists. A failed ASSERT leaves
// only this function, which is why callers look at HasFatalFailure() before going on.
void expect_same(const State& got, const State& want, const std::string& where) {
  ASSERT_EQ(got.cuts.size(), want.cuts.size()) << where;
  for (std::size_t i = 0; i < want.cuts.size(); ++i) ASSERT_EQ(got.cuts[i], want.cuts[i]) << where << ", cut " << i;
  EXPECT_EQ(got.pos, want.pos) << where;
  EXPECT_EQ(got.chunk_start, want.chunk_start) << where;
  EXPECT_EQ(got.hash, want.hash) << where;
}

// Cuts `data` in consecutive windows of the given lengths, serially through
// scan() and through scan_parallel(), and compares cuts and state after each.
void check_windows(const Sizes& s, const Bytes& data, const std::vector<std::size_t>& windows, ThreadPool& pool,
                   const std::string& label, std::uint64_t total) {
  CdcCutter serial(s.min, s.avg, s.max, total);
  CdcCutter parallel(s.min, s.avg, s.max, total);
  Offsets serial_cuts;
  Offsets parallel_cuts;
  std::size_t at = 0;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const std::uint8_t* p = data.data() + at;
    // One scan() call may stop at a boundary before the window ends, so the rest is passed again
    // until nothing is left.
    for (std::size_t left = windows[w]; left > 0;) {
      const CdcCutter::Scan r = serial.scan(p, left);
      if (r.boundary) serial_cuts.push_back(serial.pos());
      p += r.consumed;
      left -= r.consumed;
    }
    // Both the cutter and the list of cuts carry over from window to window; the call has to
    // append to the list, not start it afresh.
    scan_parallel(parallel, data.data() + at, windows[w], parallel_cuts, &pool);
    at += windows[w];
    expect_same(state_of(parallel, parallel_cuts), state_of(serial, serial_cuts),
                label + ", after window " + std::to_string(w));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::size_t sum(const std::vector<std::size_t>& v) {
  std::size_t n = 0;
  for (std::size_t x : v) n += x;
  return n;
}

// One layout for the parameterized test. The windows are given relative to the threshold, so that
// a case stays just below or above it even if the threshold itself changes.
struct LayoutCase {
  const char* name;
  Sizes sizes;
  Kind kind;
  // Window lengths as threshold * mul + add.
  std::vector<std::pair<std::uint64_t, std::int64_t>> windows;
  unsigned workers;
};

// GoogleTest finds this by its name and argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

const Sizes kDefaults{512 * KiB, 2 * MiB, 8 * MiB};
const Sizes kSmall{4096, 16384, 65536};

const LayoutCase kLayouts[] = {
    {"random_just_below_threshold", kSmall, Kind::kRandom, {{1, -1}}, 4},
    {"random_at_threshold", kSmall, Kind::kRandom, {{1, 0}}, 4},
    {"random_just_above_threshold_odd", kSmall, Kind::kRandom, {{1, 1}}, 4},
    {"random_many_stretches", kSmall, Kind::kRandom, {{5, 12345}}, 8},
    {"random_defaults", kDefaults, Kind::kRandom, {{1, 777}, {0, 3 * MiB}}, 3},
    {"random_consecutive_windows", kSmall, Kind::kRandom, {{1, 3}, {0, 100}, {1, -1}, {0, 1}, {2, 99}}, 4},
    {"random_two_workers", kSmall, Kind::kRandom, {{3, 1}}, 2},
    {"zeros_only_max_cuts", kSmall, Kind::kZeros, {{3, 4097}}, 4},
    {"zeros_after_unaligned_window", kSmall, Kind::kZeros, {{0, 5000}, {3, 11}, {1, 1}}, 4},
    {"zeros_defaults", kDefaults, Kind::kZeros, {{0, 3 * MiB + 1}, {1, 0}}, 4},
    {"short_pattern", kSmall, Kind::kShortPattern, {{0, 1234}, {2, 3}}, 4},
    {"random_with_runs", kSmall, Kind::kRandomWithRuns, {{4, 17}, {0, 65537}, {1, 1}}, 6},
    {"smallest_triple", {1, 1, 1}, Kind::kRandom, {{1, 1}}, 4},
    {"one_to_three", {1, 2, 3}, Kind::kRandomWithRuns, {{1, 5}, {0, 7}}, 4},
    {"min_below_hash_window", {3, 4096, 8192}, Kind::kRandomWithRuns, {{2, 3}}, 4},
    {"stretches_shorter_than_max", {64, 4096, 64 * MiB}, Kind::kRandomWithRuns, {{3, 1}}, 4},
    {"no_maximum_zeros", {1, 4096, UINT64_MAX}, Kind::kZeros, {{2, 1}}, 4},
    {"fixed_size_chunks", {4096, 4096, 4096}, Kind::kRandom, {{0, 100}, {2, 1}}, 4},
    {"fixed_size_odd_chunks", {4099, 4099, 4099}, Kind::kZeros, {{2, 3}}, 4},
    {"tail_rule_in_last_stretch", {300 * KiB, 400 * KiB, 500 * KiB}, Kind::kZeros, {{1, 250 * KiB}}, 4},
};

class ParallelCutLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ParallelCutLayouts, EqualSerialScanAfterEveryWindow) {
  const LayoutCase& c = GetParam();
  const std::uint64_t t = threshold_of(c.sizes);
  std::vector<std::size_t> windows;
  // A negative addend works through unsigned wraparound: {1, -1} gives t - 1. A factor of 0 gives
  // a length that does not depend on t, so {0, 100} is 100 bytes.
  for (const auto& w : c.windows) windows.push_back(static_cast<std::size_t>(t * w.first + w.second));
  // Seeded with the total length, so that a case gets the same data on every run for as long as
  // its windows stay the same.
  std::mt19937_64 rng(sum(windows));
  const Bytes data = make_data(c.kind, sum(windows), rng);
  ThreadPool pool(c.workers);
  // Announced exactly, and announced longer than the bytes given (no tail).
  check_windows(c.sizes, data, windows, pool, "exact total", data.size());
  // With 3 MiB still announced, the end of the data is not the end of the stream, and the cutter
  // must treat its last bytes as ordinary ones.
  check_windows(c.sizes, data, windows, pool, "longer total", data.size() + 3 * MiB);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ParallelCutLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelCuts, ThresholdDecidesAndLargestTripleStaysSerial) {
  ThreadPool pool(4);
  ThreadPool one(1);
  const CdcCutter c(kSmall.min, kSmall.avg, kSmall.max, 1ULL << 40);
  const std::uint64_t t = parallel_cut_threshold(c);
  // The threshold is inclusive: t - 1 bytes are cut serially and t bytes in parallel, provided
  // that the pool has more than one worker.
  EXPECT_FALSE(cuts_in_parallel(c, t - 1, &pool));
  EXPECT_TRUE(cuts_in_parallel(c, t, &pool));
  EXPECT_FALSE(cuts_in_parallel(c, t, &one));
  EXPECT_FALSE(cuts_in_parallel(c, t, nullptr));
  const CdcCutter largest(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX);
  // For the largest sizes the threshold stays at the top of the 64-bit range instead of wrapping
  // to a small number, which would send short windows down the parallel path.
  EXPECT_EQ(parallel_cut_threshold(largest), UINT64_MAX);
  EXPECT_FALSE(cuts_in_parallel(largest, UINT64_MAX - 1, &pool));
  // Still the serial answer: no cut at all.
  std::mt19937_64 rng(7);
  const Bytes data = make_data(Kind::kRandom, 3 * MiB, rng);
  check_windows({UINT64_MAX, UINT64_MAX, UINT64_MAX}, data, {data.size()}, pool, "largest", UINT64_MAX);
}

TEST(ParallelCuts, FuzzAgainstByteFeed) {
  std::mt19937_64 rng(20270104);
  const Sizes triples[] = {kSmall,
                           {1, 1, 1},
                           {2, 64, 300},
                           {63, 65, 129},
                           {64, 8192, 16 * MiB},
                           {1000, 3000, 5000},
                           {1, 1ULL << 18, UINT64_MAX},
                           {4096, 4096, 8192}};
  const Kind kinds[] = {Kind::kRandom, Kind::kZeros, Kind::kShortPattern, Kind::kRandomWithRuns};
  for (int round = 0; round < 12; ++round) {
    const Sizes s = triples[rng() % std::size(triples)];
    const Kind kind = kinds[rng() % std::size(kinds)];
    const std::uint64_t t = threshold_of(s);
    std::vector<std::size_t> windows;
    for (std::size_t n = 1 + rng() % 3; windows.size() < n;) {
      switch (rng() % 3) {
        case 0:
          // From t - 2 to t + 2, to land on both sides of the switch between serial and parallel
          // cutting.
          windows.push_back(static_cast<std::size_t>(t - 2 + rng() % 5));
          break;
        case 1:
          // From t to just under one and a half times t, which is enough to be cut in parallel.
          windows.push_back(static_cast<std::size_t>(t + rng() % (t / 2)));
          break;
        default:
          // Up to 99999 bytes, whatever the threshold; 0 is possible, so an empty window must
          // change nothing.
          windows.push_back(static_cast<std::size_t>(rng() % 100000));
      }
    }
    const Bytes data = make_data(kind, sum(windows), rng);
    // Half of the rounds announce the exact length. The others may announce up to 2 * min + 1
    // bytes more, 8193 for kSmall, so that the announced end lies at varying small distances
    // behind the data.
    const std::uint64_t total = data.size() + (rng() % 2 == 0 ? 0 : rng() % (2 * s.min + 2));
    const std::string label = label_of(round, kind, s);
    // Between 2 and 8 workers; with a single one the parallel path would not be taken.
    ThreadPool pool(2 + static_cast<unsigned>(rng() % 7));

    CdcCutter parallel(s.min, s.avg, s.max, total);
    Offsets parallel_cuts;
    std::size_t at = 0;
    for (std::size_t w : windows) {
      scan_parallel(parallel, data.data() + at, w, parallel_cuts, &pool);
      at += w;
    }
    // Compared once, after the last window. The reference knows nothing of windows, so where they
    // begin and end must not show in the result.
    expect_same(state_of(parallel, parallel_cuts), fed_state(s, data, total), label);
    if (HasFatalFailure()) return;
  }
}

TEST(ParallelCuts, CallsOnEveryWorkerOfTheirOwnPoolFinish) {
  // Each call waits only for stretches some thread has begun, so calls made
  // on all of the pool's workers at once still finish.
  ThreadPool pool(2);
  std::mt19937_64 rng(3);
  const Bytes data = make_data(Kind::kRandom, static_cast<std::size_t>(3 * threshold_of(kSmall)), rng);
  // Without a pool the same call cuts serially, which gives the expected list.
  const auto cut = [&](ThreadPool* on) {
    CdcCutter c(kSmall.min, kSmall.avg, kSmall.max, data.size());
    Offsets cuts;
    scan_parallel(c, data.data(), data.size(), cuts, on);
    return cuts;
  };
  const Offsets expected = cut(nullptr);
  // Guards the test itself: with few or no cuts the comparisons below would prove little.
  ASSERT_GT(expected.size(), 100u);
  // The two calls can take up both workers, so neither may rely on a third thread to pick up its
  // stretches.
  auto a = pool.enqueue([&] { return cut(&pool); });
  auto b = pool.enqueue([&] { return cut(&pool); });
  EXPECT_EQ(a.get(), expected);
  EXPECT_EQ(b.get(), expected);
}

// Memory that fails for ranges reaching past chosen offsets: short, or
// throwing (and noting where each thrown range began).
class FailingInput final : public CutInput {
 public:
  // Keeps a reference to the data, which must outlive this object. UINT64_MAX switches a limit
  // off, since no range can end beyond it.
  FailingInput(const Bytes& data, std::uint64_t short_past, std::uint64_t throw_past)
      : data_(data), short_past_(short_past), throw_past_(throw_past) {}
  // Hands the whole range over as a single piece. The throwing limit is tested first, so it wins
  // where both limits are passed.
  bool each_piece(std::uint64_t from, std::uint64_t to, const Use& use) override {
    if (to > throw_past_) {
      {
        // Ranges are asked for from several threads at once. The inner block releases the lock
        // before the exception is built and thrown.
        std::lock_guard<std::mutex> lock(mutex_);
        thrown_.push_back(from);
      }
      throw std::runtime_error("range from " + std::to_string(from));
    }
    if (to > short_past_) return false;
    use(data_.data() + from, static_cast<std::size_t>(to - from));
    return true;
  }
  // The lowest start among the ranges that threw, whatever order the threads reached them in, or
  // UINT64_MAX if none did.
  std::uint64_t first_thrown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thrown_.empty() ? UINT64_MAX : *std::min_element(thrown_.begin(), thrown_.end());
  }

 private:
  const Bytes& data_;
  std::uint64_t short_past_;
  std::uint64_t throw_past_;
  std::mutex mutex_;
  std::vector<std::uint64_t> thrown_;
};

TEST(ParallelCuts, ShortInputReportsFalseAndFirstFailureInStreamOrderPropagates) {
  ThreadPool pool(8);
  std::mt19937_64 rng(11);
  const Bytes data = make_data(Kind::kRandom, static_cast<std::size_t>(6 * threshold_of(kSmall)), rng);
  // Starts each run with a fresh cutter and an empty list, so that a failed run cannot affect the
  // next.
  const auto run = [&](CutInput& input) {
    CdcCutter c(kSmall.min, kSmall.avg, kSmall.max, data.size());
    Offsets cuts;
    return cut_parallel(c, input, data.size(), cuts, &pool);
  };
  FailingInput whole(data, UINT64_MAX, UINT64_MAX);
  EXPECT_TRUE(run(whole));
  // Only a range that includes the very last byte ends past size - 1, so a single short stretch
  // must be enough to turn the result to false.
  FailingInput short_end(data, data.size() - 1, UINT64_MAX);
  EXPECT_FALSE(run(short_end));
  // Every stretch reaching past a third throws; whichever thread fails first,
  // the failure reported is the first stretch's in the stream.
  for (int round = 0; round < 20; ++round) {
    FailingInput throwing(data, UINT64_MAX, data.size() / 3);
    // Stays empty if nothing is thrown, and then the comparison below fails.
    std::string what;
    try {
      run(throwing);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    ASSERT_EQ(what, "range from " + std::to_string(throwing.first_thrown())) << "round " << round;
    // The first range to end past the third must begin at or before it, while later ones begin
    // beyond it. This shows that the crossing range itself was read and not skipped after a later
    // failure.
    EXPECT_LE(throwing.first_thrown(), data.size() / 3);
  }
}

// ---------------------------------------------- stretches cut ahead, joined

// Cuts `data` a stretch at a time, each given as pieces split at random and
// cut ahead on the pool while later ones are made, joined in order; compares
// with the byte feed.
void check_stretches(const Sizes& s, const Bytes& data, const std::vector<std::size_t>& stretches, ThreadPool& pool,
                     std::uint64_t total, std::mt19937_64& rng, const std::string& label) {
  CdcCutter joined(s.min, s.avg, s.max, total);
  Offsets joined_cuts;
  std::vector<std::unique_ptr<StretchAhead>> ahead;
  std::size_t at = 0;
  for (std::size_t n : stretches) {
    std::vector<StretchAhead::Piece> pieces;
    for (std::size_t left = n; left > 0;) {
      // Between 1 byte and 2 MiB, cut down to what is left of the stretch.
      const std::size_t piece = std::min<std::size_t>(left, 1 + rng() % (2 * MiB));
      // n - left is what earlier pieces have used: with n = 10 and a first piece of 4, the second
      // starts at offset 4.
      pieces.push_back({data.data() + at + (n - left), piece});
      left -= piece;
    }
    // At this point joined has not yet taken in the stretch before this one, so its position is
    // not where this stretch begins; the offset is passed separately as at.
    ahead.push_back(std::make_unique<StretchAhead>(joined, std::move(pieces), at, pool));
    at += n;
    // As the staging reader does: one stretch in flight while the next is made.
    if (ahead.size() > 1) {
      // Joins must follow stream order, since each continues from the state that the previous one
      // left in joined.
      ahead.front()->join(joined, joined_cuts);
      ahead.erase(ahead.begin());
    }
  }
  // The loop above leaves the last stretch unjoined; without this its cuts would be missing.
  for (auto& a : ahead) a->join(joined, joined_cuts);
  expect_same(state_of(joined, joined_cuts), fed_state(s, data, total), label);
}

TEST(StretchAhead, JoinedStretchesGiveTheByteFeedsCuts) {
  std::mt19937_64 rng(20270105);
  const Sizes triples[] = {kSmall,
                           kDefaults,
                           {1, 1, 1},
                           {63, 65, 129},
                           {64, 8192, 16 * MiB},
                           {4096, 4096, 4096},
                           {1, 1ULL << 18, UINT64_MAX}};
  const Kind kinds[] = {Kind::kRandom, Kind::kZeros, Kind::kShortPattern, Kind::kRandomWithRuns};
  ThreadPool pool(4);
  for (int round = 0; round < 16; ++round) {
    // The first seven rounds take each triple once; the rest pick at random.
    const Sizes s = triples[round < 7 ? round : rng() % std::size(triples)];
    const Kind kind = kinds[round % std::size(kinds)];
    // Stretches longer and shorter than where the carried cut meets the
    // stretch's own, down to a single byte.
    std::vector<std::size_t> stretches;
    for (std::size_t n = 2 + rng() % 6; stretches.size() < n;) {
      switch (rng() % 4) {
        case 0:
          stretches.push_back(1 + rng() % 3);
          break;
        case 1:
          // May be 0, which gives a stretch without pieces; joining it must leave the state as it
          // was.
          stretches.push_back(static_cast<std::size_t>(rng() % (64 * KiB)));
          break;
        default:
          // From 2 MiB to just under 12 MiB. Two of the four draws end up here, so long stretches
          // are the most frequent.
          stretches.push_back(static_cast<std::size_t>(2 * MiB + rng() % (10 * MiB)));
      }
    }
    const Bytes data = make_data(kind, sum(stretches), rng);
    const std::uint64_t total = data.size() + (rng() % 2 == 0 ? 0 : rng() % (2 * s.min + 2));
    check_stretches(s, data, stretches, pool, total, rng, label_of(round, kind, s));
    if (HasFatalFailure()) return;
  }
}

TEST(StretchAhead, NoWorkerFreeJoinCutsHereAndADroppedStretchNeverRuns) {
  ThreadPool pool(1);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // Occupies the only worker until go is set, so that anything queued after it cannot start.
  auto busy = pool.enqueue([released] { released.wait(); });
  std::mt19937_64 rng(5);
  const Bytes data = make_data(Kind::kRandom, static_cast<std::size_t>(3 * MiB), rng);
  CdcCutter serial(kSmall.min, kSmall.avg, kSmall.max, data.size());
  Offsets serial_cuts;
  for (std::size_t at = 0; at < data.size();) {
    const CdcCutter::Scan r = serial.scan(data.data() + at, data.size() - at);
    at += r.consumed;
    if (r.boundary) serial_cuts.push_back(serial.pos());
  }
  // The only worker is held: joining must not wait for it.
  CdcCutter joined(kSmall.min, kSmall.avg, kSmall.max, data.size());
  Offsets joined_cuts;
  // The temporary lives until the end of the statement, so join() runs while the cutting task is
  // still queued and has to do the work on this thread.
  StretchAhead(joined, {{data.data(), data.size()}}, 0, pool).join(joined, joined_cuts);
  expect_same(state_of(joined, joined_cuts), state_of(serial, serial_cuts), "joined without a worker");
  // Dropped before any worker began it: its task, run later, touches nothing
  // of the bytes, already freed (AddressSanitizer tells).
  auto bytes = std::make_unique<Bytes>(data);
  // The vector type is spelled out because make_unique cannot deduce its parameters from a bare
  // braced list.
  std::make_unique<StretchAhead>(joined, std::vector<StretchAhead::Piece>{{bytes->data(), bytes->size()}}, 0, pool)
      .reset();
  // Freed only after the stretch has been destroyed and before the worker is released, so the
  // queued task runs when the bytes are gone.
  bytes.reset();
  go.set_value();
  busy.get();
  // The pool has run what was queued behind the held task.
  pool.enqueue([] {}).get();
}

}  // namespace
}  // namespace orvane

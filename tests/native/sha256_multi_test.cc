#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sha256/sha256.h"
#include "sha256/sha256_backend.h"
#include "sha256/sha256_block_scalar.h"
#include "sha256/sha256_lane_timing.h"
#include "sha256/sha256_multi.h"
#include "sha256_backends_test_support.h"

namespace orvane {
namespace {

const Sha256Backend& scalar_backend() { return *compiled_backends().front(); }

std::string one_stream(const std::uint8_t* data, std::size_t length) {
  Sha256 hasher(scalar_backend());
  hasher.update(data, length);
  return hasher.final_hex();
}

class LaneKernels : public ::testing::TestWithParam<const LaneKernel*> {
 protected:
  void SetUp() override {
    if (!kernel().cpu_supports()) GTEST_SKIP() << "this processor lacks what " << kernel().name << " needs";
  }
  const LaneKernel& kernel() const { return *GetParam(); }
};

TEST_P(LaneKernels, PassesItsSelfTest) { EXPECT_TRUE(lane_kernel_usable(kernel())); }

// Each lane hashes a run of messages one after the other, fed in pieces of
// awkward lengths from unaligned addresses, lanes out of step with each
// other, some messages empty and some pieces empty: every digest must be the
// one-stream digest of the same bytes.
TEST_P(LaneKernels, EveryLaneMatchesOneStreamForAnyFeedPattern) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> data((4 << 20) + 64);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::size_t pieces[] = {0, 1, 3, 55, 56, 63, 64, 65, 127, 128, 640, 4096, 65536, 65537, 1 << 20};
  const std::size_t messages[] = {0, 1, 55, 56, 64, 119, 120, 1000, 4096, 70000, 1 << 20, 3 << 20};

  for (int trial = 0; trial < 6; ++trial) {
    MultiSha256 multi(scalar_backend(), kernel());
    const unsigned lanes = multi.lanes();
    struct Lane {
      std::size_t start, length, fed;
    };
    std::vector<Lane> lane(lanes);
    auto new_message = [&](Lane& l) {
      l.length = messages[rng() % (sizeof messages / sizeof messages[0])];
      l.start = rng() % (data.size() - l.length);  // any alignment
      l.fed = 0;
    };
    for (auto& l : lane) new_message(l);
    int finished = 0;
    while (finished < 20 * static_cast<int>(lanes)) {
      std::vector<LanePiece> feed(lanes);
      for (unsigned i = 0; i < lanes; ++i) {
        const std::size_t n =
            std::min(pieces[rng() % (sizeof pieces / sizeof pieces[0])], lane[i].length - lane[i].fed);
        feed[i] = {data.data() + lane[i].start + lane[i].fed, n};
        lane[i].fed += n;
      }
      multi.update(feed.data());
      for (unsigned i = 0; i < lanes; ++i) {
        if (lane[i].fed < lane[i].length || rng() % 2) continue;
        ASSERT_EQ(multi.finish(i), one_stream(data.data() + lane[i].start, lane[i].length))
            << "trial " << trial << " lane " << i << " length " << lane[i].length;
        new_message(lane[i]);
        ++finished;
      }
    }
  }
}

// FIPS 180-4 examples, each through every lane, the others busy with other ones.
void expect_known_digests_through_every_lane(MultiSha256& multi) {
  const std::string million(1000000, 'a');
  const struct {
    std::string text;
    const char* digest;
  } known[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const std::size_t count = sizeof known / sizeof known[0];
  for (std::size_t shift = 0; shift < count; ++shift) {
    std::vector<LanePiece> feed(multi.lanes());
    for (unsigned lane = 0; lane < multi.lanes(); ++lane) {
      const std::string& text = known[(lane + shift) % count].text;
      feed[lane] = {text.data(), text.size()};
    }
    multi.update(feed.data());
    for (unsigned lane = 0; lane < multi.lanes(); ++lane) {
      EXPECT_EQ(multi.finish(lane), known[(lane + shift) % count].digest) << multi.kernel().name << " lane " << lane;
    }
  }
}

TEST_P(LaneKernels, KnownDigestsThroughEveryLane) {
  MultiSha256 multi(scalar_backend(), kernel());
  expect_known_digests_through_every_lane(multi);
}

std::string kernel_test_name(const ::testing::TestParamInfo<const LaneKernel*>& info) {
  std::string name = info.param->name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(All, LaneKernels, ::testing::ValuesIn(compiled_lane_kernels()), kernel_test_name);

const LaneKernel& portable_kernel() { return *compiled_lane_kernels().front(); }

// What lane_kernel_for gives each backend this processor runs.
std::vector<const LaneKernel*> choices() {
  std::vector<const LaneKernel*> out;
  for (const Sha256Backend* backend : available_backends()) out.push_back(&lane_kernel_for(*backend));
  return out;
}

std::vector<std::string> names(const std::vector<const LaneKernel*>& kernels) {
  std::vector<std::string> out;
  for (const LaneKernel* k : kernels) out.push_back(k->name);
  return out;
}

// Every case starts from and leaves the measured choice, whatever a failed
// one forced.
class LaneKernelChoice : public ::testing::Test {
 protected:
  void SetUp() override { reset_lane_kernel(); }
  void TearDown() override { reset_lane_kernel(); }
};

// Whatever the timing says, the choice is one the backend's list allows,
// and it does not change on later calls.
TEST_F(LaneKernelChoice, MeasuredOnceAmongTheUsableKernelsOfTheList) {
  for (const Sha256Backend* backend : available_backends()) {
    const LaneKernel& chosen = lane_kernel_for(*backend);
    EXPECT_TRUE(is_measured_choice(*backend, chosen));
    for (int again = 0; again < 3; ++again) EXPECT_EQ(&lane_kernel_for(*backend), &chosen) << backend->kernel;
  }
}

// Each count of threads hashing at once has its own choice, measured once;
// counts beyond what is timed share the largest one's.
TEST_F(LaneKernelChoice, MeasuredOncePerCountOfThreadsAtOnce) {
  const struct {
    unsigned at_once;
    unsigned same_as;
  } cases[] = {{1, 1}, {0, 1}, {2, 2}, {15, 15}, {16, 16}, {17, 16}, {1000, 16}};
  for (const Sha256Backend* backend : available_backends()) {
    for (const auto& c : cases) {
      const LaneKernel& chosen = lane_kernel_for(*backend, c.at_once);
      EXPECT_TRUE(is_measured_choice(*backend, chosen)) << c.at_once << " at once";
      EXPECT_EQ(&lane_kernel_for(*backend, c.same_as), &chosen) << backend->kernel << ", " << c.at_once << " at once";
      EXPECT_EQ(&lane_kernel_for(*backend, c.at_once), &chosen) << backend->kernel << ", " << c.at_once << " again";
    }
    EXPECT_EQ(&lane_kernel_for(*backend), &lane_kernel_for(*backend, 1)) << "one thread by default";
  }
}

// In a process of its own (as ctest runs each case) this is the first use:
// threads arriving together must all get the one answer, measured once.
TEST_F(LaneKernelChoice, ThreadsArrivingTogetherAgree) {
  constexpr int kThreads = 4;
  const Sha256Backend& backend = current_backend();
  // Half of them for one thread at a time, half for all of them at once.
  const auto at_once = [](int t) { return t % 2 ? unsigned{kThreads} : 1u; };
  std::vector<const LaneKernel*> got(kThreads, nullptr);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      got[t] = &lane_kernel_for(backend, at_once(t));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], &lane_kernel_for(backend, at_once(t))) << "thread " << t;
}

// Stand-ins of known relative speed: each call hashes only its first `Busy`
// lanes, so the wide one takes twice as long per call as the narrow one yet
// hashes eight times as much over its lanes.
template <unsigned Busy>
void first_lanes_hashed(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks) {
  for (unsigned lane = 0; lane < Busy; ++lane) sha256_blocks_scalar(state[lane], data[lane], blocks);
}

std::atomic<int> never_timed_calls{0};
void never_timed(std::uint32_t (*)[8], const std::uint8_t* const*, std::size_t) { ++never_timed_calls; }

bool runs_here() { return true; }
bool missing_here() { return false; }
bool passes(const LaneKernel&) { return true; }
bool fails(const LaneKernel&) { return false; }

const LaneKernel kNarrow{"narrow", 1, runs_here, passes, first_lanes_hashed<1>};
const LaneKernel kWide{"wide", 16, runs_here, passes, first_lanes_hashed<2>};
const LaneKernel kLone{"lone", 8, runs_here, passes, never_timed};
const LaneKernel kLacking{"lacking", 8, missing_here, passes, never_timed};
const LaneKernel kFailing{"failing", 8, runs_here, fails, never_timed};

// Only usable kernels other than the portable one compete, by bytes over
// all their lanes, whatever their order; none or one means no timing.
TEST(FastestLaneKernel, TimesOnlyWhatCompetes) {
  const LaneKernel* portable = &portable_kernel();
  const struct {
    const char* what;
    std::vector<const LaneKernel*> list;
    const LaneKernel* expected;
  } cases[] = {
      {"empty list", {}, portable},
      {"none usable", {&kLacking, &kFailing, portable}, portable},
      {"one usable", {&kLacking, &kLone, &kFailing, portable}, &kLone},
      {"faster second", {&kNarrow, &kWide, portable}, &kWide},
      {"faster first", {&kWide, &kNarrow, portable}, &kWide},
      {"unusable ones between", {&kFailing, &kNarrow, &kLacking, &kWide, portable}, &kWide},
  };
  for (const unsigned at_once : {1u, 4u}) {
    for (const auto& c : cases) {
      never_timed_calls = 0;
      const LaneKernel& got = fastest_lane_kernel({c.list.data(), c.list.size()}, at_once);
      EXPECT_STREQ(got.name, c.expected->name) << c.what << ", " << at_once << " at once";
      EXPECT_EQ(never_timed_calls.load(), 0) << c.what << ", " << at_once << " at once";
    }
  }
}

// A stand-in that counts the threads inside it, and waits (within a bound
// that only a failure reaches) for all that should come to come.
std::atomic<unsigned> inside{0};
std::atomic<unsigned> most_inside{0};
std::atomic<unsigned> expected_inside{1};
std::atomic<unsigned> calls{0};
void counts_threads_inside(std::uint32_t (*state)[8], const std::uint8_t* const* data, std::size_t blocks) {
  ++calls;
  const unsigned now = ++inside;
  unsigned seen = most_inside.load();
  while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (most_inside.load() < expected_inside.load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  sha256_blocks_scalar(state[0], data[0], blocks);
  --inside;
}
const LaneKernel kCounting{"counting", 1, runs_here, passes, counts_threads_inside};

// Timing for several threads at once runs every kernel on that many threads
// together, each the same number of times, and gives a figure for each.
TEST(FastestLaneKernel, TimesEveryKernelOnAllThreadsAtOnce) {
  const LaneKernel* kernels[] = {&kCounting, &kNarrow};
  for (const unsigned threads : {1u, 2u, 5u, 16u}) {
    inside = 0;
    most_inside = 0;
    calls = 0;
    expected_inside = threads;
    double speed[2] = {0, 0};
    ASSERT_TRUE(time_lane_kernels(kernels, 2, speed, threads)) << threads;
    EXPECT_EQ(most_inside.load(), threads) << threads << " threads";
    EXPECT_GT(calls.load(), 0u);
    EXPECT_EQ(calls.load() % threads, 0u) << calls.load() << " calls on " << threads << " threads";
    EXPECT_GT(speed[0], 0.0);
    EXPECT_GT(speed[1], 0.0);
  }
  // More than are ever timed at once: as many as are.
  inside = 0;
  most_inside = 0;
  expected_inside = kMostTimedThreads;
  double speed[1];
  ASSERT_TRUE(time_lane_kernels(kernels, 1, speed, 1000));
  EXPECT_EQ(most_inside.load(), kMostTimedThreads);
}

// A forced kernel serves every backend and the hashers made by default, and
// every lane still gives the known digests.
class ForcedLaneKernel : public LaneKernels {
 protected:
  void TearDown() override { reset_lane_kernel(); }
};

TEST_P(ForcedLaneKernel, ServesEveryBackendAndTheDefaultHasher) {
  ASSERT_TRUE(force_lane_kernel(kernel().name));
  for (const LaneKernel* k : choices()) EXPECT_STREQ(k->name, kernel().name);
  for (const Sha256Backend* backend : available_backends()) {
    for (const unsigned at_once : {2u, 15u, 16u}) {
      EXPECT_STREQ(lane_kernel_for(*backend, at_once).name, kernel().name) << backend->kernel << ", " << at_once;
    }
  }
  MultiSha256 multi;
  EXPECT_STREQ(multi.kernel().name, kernel().name);
  expect_known_digests_through_every_lane(multi);
}

INSTANTIATE_TEST_SUITE_P(All, ForcedLaneKernel, ::testing::ValuesIn(compiled_lane_kernels()), kernel_test_name);

// A refused name leaves both the measured choice and a forced one alone.
TEST_F(LaneKernelChoice, RefusesUnknownAndUnusableNames) {
  std::vector<std::string> refused = {"", "no-such-kernel", "SHA-NI-X2", "scalar-lanes ", "avx2"};
  for (const LaneKernel* k : compiled_lane_kernels()) {
    if (!lane_kernel_usable(*k)) refused.push_back(k->name);
  }
  for (const bool forced_before : {false, true}) {
    if (forced_before) ASSERT_TRUE(force_lane_kernel(portable_kernel().name));
    const std::vector<std::string> before = names(choices());
    EXPECT_FALSE(force_lane_kernel(nullptr));
    for (const std::string& name : refused) {
      EXPECT_FALSE(force_lane_kernel(name.c_str())) << '"' << name << '"';
      EXPECT_EQ(names(choices()), before) << "after \"" << name << "\", forced before: " << forced_before;
    }
  }
}

// Forcing replaces what was forced before; one reset brings back what was
// measured.
TEST_F(LaneKernelChoice, ResetRestoresTheMeasuredChoice) {
  const std::vector<std::string> measured = names(choices());
  for (const LaneKernel* k : compiled_lane_kernels()) {
    if (!lane_kernel_usable(*k)) continue;
    ASSERT_TRUE(force_lane_kernel(k->name));
    for (const LaneKernel* chosen : choices()) EXPECT_STREQ(chosen->name, k->name);
  }
  reset_lane_kernel();
  EXPECT_EQ(names(choices()), measured);
}

// What a backend lists is what lane_kernel_for picks from: only kernels the
// suites above run, the portable one last.
TEST_F(LaneKernelChoice, BackendsListOnlyTestedKernelsThePortableOneLast) {
  const std::vector<const LaneKernel*> compiled = compiled_lane_kernels();
  for (const Sha256Backend* backend : compiled_backends()) {
    ASSERT_GT(backend->lane_kernels.count, 0u) << backend->kernel;
    for (const LaneKernel* k : backend->lane_kernels) {
      EXPECT_NE(std::find(compiled.begin(), compiled.end(), k), compiled.end())
          << backend->kernel << " lists " << k->name;
    }
    EXPECT_STREQ((*(backend->lane_kernels.end() - 1))->name, "scalar-lanes") << backend->kernel;
  }
}

}  // namespace
}  // namespace orvane

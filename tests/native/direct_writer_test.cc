// DirectWriter: a file holds exactly the bytes given, in order, whatever the
// sizes of the pieces and of the whole against the alignment and the
// buffer, past the cache on a disk and as usual in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "io/direct_writer.h"
#include "os/platform.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr std::size_t kAlign = os::kDirectWriteAlign;
constexpr std::size_t kCapacity = 4 * kAlign;

struct WriteCase {
  const char* name;
  std::size_t size;
  std::size_t piece;  // bytes per write call
};

const WriteCase kWrites[] = {
    {"empty", 0, 1},
    {"one_byte", 1, 1},
    {"below_one_block", kAlign - 1, 1000},
    {"one_block", kAlign, kAlign},
    {"one_block_and_a_byte", kAlign + 1, 7},
    {"buffer_less_a_byte", kCapacity - 1, kCapacity},
    {"one_buffer", kCapacity, 3 * kAlign},
    {"buffer_and_a_block", kCapacity + kAlign, kCapacity + kAlign},
    {"buffers_and_a_tail", 3 * kCapacity + 123, 5000},
    {"pieces_larger_than_the_buffer", 5 * kCapacity + 1, 2 * kCapacity + 1},
};

// Where the file goes: the scratch directory's file system (a disk here),
// and memory where the machine has /dev/shm.
std::vector<fs::path> target_dirs(const fs::path& scratch) {
  std::vector<fs::path> dirs = {scratch};
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) dirs.push_back("/dev/shm");
  return dirs;
}

class DirectWriterTest : public ScratchDir, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(DirectWriterTest, TheFileHoldsEveryByteInOrder) {
  const WriteCase& c = GetParam();
  const std::string bytes = pattern(c.size, static_cast<unsigned>(c.size));
  DirectWriter writer(kCapacity);
  int serial = 0;
  for (const fs::path& dir : target_dirs(root_)) {
    // One writer for several files in turn, as a flusher thread uses it.
    for (int round = 0; round < 2; ++round) {
      const fs::path p =
          dir / ("direct-" + std::to_string(os::process_id()) + "-" + c.name + "-" + std::to_string(serial++));
      os::File f = os::create_exclusive(p, false);
      ASSERT_TRUE(f.is_open()) << p << ": " << std::strerror(errno);
      writer.begin(f);
      bool ok = true;
      for (std::size_t at = 0; ok && at < bytes.size(); at += c.piece) {
        ok = writer.write(bytes.data() + at, std::min(c.piece, bytes.size() - at));
      }
      ok = ok && writer.finish();
      const int err = errno;
      ASSERT_TRUE(f.close());
      EXPECT_TRUE(ok) << p << ": " << std::strerror(err);
      EXPECT_EQ(slurp(p), bytes) << p;
      fs::remove(p);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DirectWriterTest, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(ScratchDir, DirectWritesAreOnlyTakenWhereTheyBypassACache) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no memory file system at /dev/shm";
  const fs::path p = fs::path("/dev/shm") / ("direct-memory-" + std::to_string(os::process_id()));
  os::File f = os::create_exclusive(p, false);
  ASSERT_TRUE(f.is_open()) << std::strerror(errno);
  DirectWriter writer(kCapacity);
  writer.begin(f);
  const std::string bytes = pattern(kCapacity);
  EXPECT_TRUE(writer.write(bytes.data(), bytes.size()));
  EXPECT_FALSE(writer.direct());
  f.close();
  fs::remove(p);
}

// A device faked around a real file: it takes direct writes when asked,
// and how it answers each write while they are on is up to the case.
struct FakeDevice {
  static inline bool direct = false;
  static inline int switches_on = 0;
  static inline int direct_writes = 0;
  // Bytes the n-th direct write takes (n from 0) before the write returns;
  // -1 refuses it with EINVAL. Writes beyond the table take everything.
  static inline std::vector<long> answers;

  static void reset(std::vector<long> table) {
    direct = false;
    switches_on = 0;
    direct_writes = 0;
    answers = std::move(table);
  }
  static bool possible(const os::File&) { return true; }
  static bool set_direct(const os::File&, bool on) {
    switches_on += on ? 1 : 0;
    direct = on;
    return true;
  }
  static std::int64_t write(const os::File& f, const void* data, std::size_t length) {
    if (!direct) return f.write(data, length);
    const std::size_t n = static_cast<std::size_t>(direct_writes++);
    const long answer = n < answers.size() ? answers[n] : static_cast<long>(length);
    if (answer < 0) {
      errno = EINVAL;
      return -1;
    }
    return f.write(data, std::min(length, static_cast<std::size_t>(answer)));
  }
};

struct FaultCase {
  const char* name;
  std::size_t size;
  std::vector<long> answers;
  int switches_on;  // how often the file is switched to direct writes
};

const FaultCase kFaults[] = {
    {"empty_file", 0, {}, 0},
    {"below_one_block", kAlign - 1, {}, 0},
    {"refused_at_once", 3 * kCapacity + 5, {-1}, 1},
    // A device that takes part of a write, then refuses the rest: nothing
    // written twice, nothing skipped.
    {"taken_in_part_then_refused", 3 * kCapacity + 5, {static_cast<long>(kAlign + 512), -1}, 1},
    {"short_writes_then_refused", 3 * kCapacity, {static_cast<long>(kAlign), static_cast<long>(2 * kAlign), -1}, 1},
    {"refused_in_the_second_buffer", 2 * kCapacity + kAlign, {static_cast<long>(kCapacity), -1}, 1},
};

class DirectWriterFaults : public ScratchDir, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DirectWriterFaults, EveryByteOnceWhateverTheDeviceTakes) {
  const FaultCase& c = GetParam();
  FakeDevice::reset(c.answers);
  const fs::path p = root_ / "faked";
  os::File f = os::create_exclusive(p, false);
  ASSERT_TRUE(f.is_open()) << std::strerror(errno);
  DirectWriter writer(kCapacity, {FakeDevice::set_direct, FakeDevice::write, FakeDevice::possible});
  writer.begin(f);
  const std::string bytes = pattern(c.size, 3);
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size(); at += 5000) {
    ok = writer.write(bytes.data() + at, std::min<std::size_t>(5000, bytes.size() - at));
  }
  ok = ok && writer.finish();
  f.close();
  EXPECT_TRUE(ok);
  EXPECT_EQ(slurp(p), bytes);
  EXPECT_EQ(FakeDevice::switches_on, c.switches_on);
  EXPECT_FALSE(FakeDevice::direct && c.size % kAlign != 0) << "a partial block written past the cache";
}

INSTANTIATE_TEST_SUITE_P(Devices, DirectWriterFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane

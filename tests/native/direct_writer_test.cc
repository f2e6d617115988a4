// DirectWriter: a file holds exactly the bytes given, in order, whatever the
// sizes of the pieces and of the whole against the alignment and the
// buffer, past the cache on a disk and as usual in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io/direct_writer.h"
#include "io/platform.h"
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
      const fs::path p = dir / ("direct-" + std::to_string(os::process_id()) + "-" + c.name + "-" +
                                std::to_string(serial++));
      const os::Handle h = os::create_exclusive(p, false);
      ASSERT_NE(h, os::kNoHandle) << p << ": " << std::strerror(errno);
      writer.begin(h);
      bool ok = true;
      for (std::size_t at = 0; ok && at < bytes.size(); at += c.piece) {
        ok = writer.write(bytes.data() + at, std::min(c.piece, bytes.size() - at));
      }
      ok = ok && writer.finish();
      const int err = errno;
      ASSERT_TRUE(os::close(h));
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
  const os::Handle h = os::create_exclusive(p, false);
  ASSERT_NE(h, os::kNoHandle) << std::strerror(errno);
  DirectWriter writer(kCapacity);
  writer.begin(h);
  EXPECT_FALSE(writer.direct());
  os::close(h);
  fs::remove(p);
}

}  // namespace
}  // namespace orvane

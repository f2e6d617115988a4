// DirectWriter on POSIX: files on a disk file system bypass the cache, and a
// write past the file-size limit fails with EFBIG whether it is a whole
// buffer written past the cache or the last partial block written through it.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/statfs.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "io/direct_writer.h"
#include "os/platform.h"
#include "posix_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr std::size_t kAlign = os::kDirectWriteAlign;

#ifdef __linux__
// Losing the direct path would lose no byte, only the CPU time it saves:
// nothing else would notice.
TEST_F(ScratchDir, FilesOnADiskFileSystemBypassTheCache) {
  struct statfs info;
  ASSERT_EQ(::statfs(root_.c_str(), &info), 0);
  constexpr unsigned long kExt4 = 0xEF53, kXfs = 0x58465342;
  const auto type = static_cast<unsigned long>(info.f_type);
  if (type != kExt4 && type != kXfs) GTEST_SKIP() << "scratch directory not on ext4 or XFS";
  const fs::path p = root_ / "direct";
  os::File f = os::create_exclusive(p, false);
  ASSERT_TRUE(f.is_open()) << std::strerror(errno);
  EXPECT_TRUE(f.direct_writes_possible());
  EXPECT_FALSE(os::in_memory_file_system(root_));
  DirectWriter writer(4 * kAlign);
  writer.begin(f);
  const std::string bytes = pattern(4 * kAlign);
  EXPECT_TRUE(writer.write(bytes.data(), bytes.size()));
  EXPECT_TRUE(writer.direct());
}

// There the cache is the storage: copying the bytes into the writer's
// buffer first would only cost time.
TEST(DirectWrites, AreNotTriedOnAMemoryFileSystem) {
  const fs::path dir = "/dev/shm";
  struct statfs info;
  constexpr unsigned long kTmpfs = 0x01021994;
  if (::statfs(dir.c_str(), &info) != 0 || static_cast<unsigned long>(info.f_type) != kTmpfs) {
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  }
  const fs::path p = dir / ("orvane-direct-" + std::to_string(os::process_id()));
  os::File f = os::create_exclusive(p, false);
  ASSERT_TRUE(f.is_open()) << std::strerror(errno);
  EXPECT_FALSE(f.direct_writes_possible());
  EXPECT_TRUE(os::in_memory_file_system(dir));
  EXPECT_TRUE(os::in_memory_file_system(p));
  DirectWriter writer(4 * kAlign);
  writer.begin(f);
  const std::string bytes = pattern(4 * kAlign);
  EXPECT_TRUE(writer.write(bytes.data(), bytes.size()));
  EXPECT_TRUE(writer.finish());
  EXPECT_FALSE(writer.direct());
  f.close();
  EXPECT_EQ(fs::file_size(p), bytes.size());
  os::remove_file(p);
}
#endif

struct LimitCase {
  const char* name;
  std::size_t size;
  rlim_t limit;
};

class DirectWriterLimit : public ScratchDir, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DirectWriterLimit, AWritePastTheFileSizeLimitFailsWithEfbig) {
  const LimitCase& c = GetParam();
  const fs::path p = root_ / "limited";
  const std::string message = message_from_child([&] {
    limit_file_size(c.limit);
    os::File f = os::create_exclusive(p, false);
    if (!f.is_open()) throw std::runtime_error("create");
    const std::string bytes = pattern(c.size);
    DirectWriter writer(4 * kAlign);
    writer.begin(f);
    const bool ok = writer.write(bytes.data(), bytes.size()) && writer.finish();
    const int err = errno;
    f.close();
    if (ok) throw std::runtime_error("written");
    if (err != EFBIG) throw std::runtime_error(std::strerror(err));
  });
  EXPECT_EQ(message, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectWriterLimit,
                         ::testing::Values(LimitCase{"in_a_whole_buffer", 12 * kAlign, 6 * kAlign},
                                           LimitCase{"in_the_last_partial_block", 8 * kAlign + 100, 8 * kAlign + 10}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane

// Mappings through the platform layer's interface only, so that the same
// cases check the POSIX and the Win32 implementation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "io/file_io.h"
#include "os/platform.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing_support::pattern;
using testing_support::slurp;
using testing_support::TempDir;

void make_file(const fs::path& p, const std::string& bytes, bool read_only) {
  os::File f = os::create_exclusive(p, read_only);
  ASSERT_TRUE(f.is_open()) << p << ": " << std::strerror(errno);
  ASSERT_TRUE(write_all(f, bytes.data(), bytes.size()));
  ASSERT_TRUE(f.close());
}

std::string bytes_of(const os::Mapping& m) { return std::string(reinterpret_cast<const char*>(m.data()), m.size()); }

TEST(PlatformMapping, CopyOnWriteShowsTheFileAndNeverWritesIt) {
  TempDir dir;
  const fs::path path = dir.path() / "object";
  const std::string data = pattern(3 * 4096 + 5);
  make_file(path, data, true);  // as objects are: read-only
  os::Mapping first;
  os::Mapping second;
  {
    const os::File file = os::open_read(path, false);
    ASSERT_TRUE(file.is_open());
    first = os::map_copy_on_write(file, data.size());
    second = os::map_copy_on_write(file, data.size());
  }  // closed: the mappings keep the bytes
  ASSERT_NE(first.data(), nullptr) << std::strerror(errno);
  ASSERT_NE(second.data(), nullptr);
  EXPECT_EQ(first.size(), data.size());
  EXPECT_EQ(bytes_of(first), data);

  first.data()[0] ^= 0xFF;
  first.data()[data.size() - 1] ^= 0xFF;
  EXPECT_NE(bytes_of(first), data);
  EXPECT_EQ(bytes_of(second), data);  // a write is the writer's alone
  EXPECT_EQ(slurp(path), data);

  os::Mapping moved = std::move(first);
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(static_cast<unsigned char>(moved.data()[0]), static_cast<unsigned char>(data[0] ^ 0xFF));
}

TEST(PlatformMapping, NothingToMapForNoBytes) {
  TempDir dir;
  const fs::path path = dir.path() / "empty";
  make_file(path, "", false);
  const os::File file = os::open_read(path);
  const os::Mapping none = os::map_copy_on_write(file, 0);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(os::map_anonymous(0).data(), nullptr);
}

TEST(PlatformMapping, AnonymousMemoryIsZeroedAndWritable) {
  os::Mapping memory = os::map_anonymous(1 << 20);
  ASSERT_NE(memory.data(), nullptr) << std::strerror(errno);
  ASSERT_EQ(memory.size(), std::size_t{1} << 20);
  EXPECT_EQ(bytes_of(memory), std::string(1 << 20, '\0'));
  std::memset(memory.data(), 7, memory.size());
  EXPECT_EQ(bytes_of(memory), std::string(1 << 20, '\7'));
}

// Huge pages asked for or not, a range prefaulted at any alignment: the
// memory reads as zeros and keeps what is written, on either side of it too.
TEST(PlatformMapping, AdvisedAndPrefaultedMemoryIsZeroedAndWritable) {
  constexpr std::size_t kSize = 6 << 20;
  const struct {
    bool huge;
    std::size_t from, length;
  } cases[] = {{false, 0, kSize}, {true, 0, kSize},     {false, 4095, 3 << 20},
               {true, 1, 1},      {true, kSize - 7, 7}, {false, 12345, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.huge) + " " + std::to_string(c.from) + "+" + std::to_string(c.length));
    os::Mapping memory = os::map_anonymous(kSize);
    ASSERT_NE(memory.data(), nullptr) << std::strerror(errno);
    if (c.huge) os::advise_huge_pages(memory.data(), memory.size());
    os::prefault(memory.data() + c.from, c.length);
    EXPECT_EQ(bytes_of(memory), std::string(kSize, '\0'));
    std::memset(memory.data() + c.from, 9, c.length);
    std::string want(kSize, '\0');
    want.replace(c.from, c.length, c.length, '\11');
    EXPECT_EQ(bytes_of(memory), want);
  }
}

// Nothing is free beyond the address space; where the system counts free
// huge pages at all, no bytes are always free.
TEST(PlatformMapping, HugePagesFreeIsBoundedByMemory) {
  EXPECT_FALSE(os::huge_pages_free(~std::uint64_t{0}));
#ifdef __linux__
  EXPECT_TRUE(os::huge_pages_free(0));
#else
  EXPECT_FALSE(os::huge_pages_free(0));
#endif
}

}  // namespace
}  // namespace orvane

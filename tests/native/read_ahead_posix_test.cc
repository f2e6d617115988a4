// The read-ahead reader on input only POSIX systems hand out: pipes named
// by path, a file whose reads fail.
#include "io/read_ahead.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "posix_test_support.h"

namespace orvane {
namespace {

using testing_support::read_through;

constexpr std::size_t kBlock = 4096;

// A pipe cannot seek: the same blocks arrive by sequential reads, whatever
// sizes the writer's pieces have.
TEST(ReadAhead, DeliversAPipeInOrder) {
  for (std::size_t size : {std::size_t{0}, kBlock - 1, kBlock, 5 * kBlock + 3, 40 * kBlock}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string data = testing_support::pattern(size);
    std::thread writer([&] {
      for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 + 1) {
        piece = std::min(piece, size - at);
        ASSERT_TRUE(testing_support::write_fd(ends[1], data.data() + at, piece));
      }
      ::close(ends[1]);
    });
    InputFile file;
    ASSERT_TRUE(file.open("/dev/fd/" + std::to_string(ends[0])));
    ::close(ends[0]);
    EXPECT_FALSE(file.seekable());
    const std::string got = read_through(file, kBlock);
    writer.join();
    EXPECT_EQ(got, data);
  }
}

TEST(ReadAhead, APipeIsReadOnlyWhereItStands) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_TRUE(testing_support::write_fd(ends[1], "abcdef", 6));
  ::close(ends[1]);
  InputFile file;
  ASSERT_TRUE(file.open("/dev/fd/" + std::to_string(ends[0])));
  ::close(ends[0]);
  char buffer[4];
  EXPECT_EQ(file.read_at(buffer, 2, 1), 0u);
  EXPECT_EQ(file.error(), ESPIPE);
  EXPECT_EQ(file.read_at(buffer, 2, 0), 2u);
  EXPECT_EQ(file.read_at(buffer + 2, 2, 2), 2u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(ReadAhead, ReportsAReadErrorAsAShortBlock) {
  // Opens fine, but reading at offset 0 fails with EIO.
  InputFile file;
  ASSERT_TRUE(file.open("/proc/self/mem"));
  ReadAhead reader(file, kBlock);
  EXPECT_EQ(reader.next().length, 0u);
  EXPECT_EQ(reader.error(), EIO);
  EXPECT_EQ(reader.next().length, 0u);  // stays at the end
}

}  // namespace
}  // namespace orvane

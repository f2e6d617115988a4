/*
 * Runs the read-ahead reader over temporary files of known content. One test reads files of
 * several sizes whole and compares length and bytes; the other drops the reader after its first
 * block. Each file is named by process id and size, and the tests delete it at their end.
 */
#include "io/read_ahead.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/platform.h"
#include "test_support.h"

namespace orvane {
namespace {

using testing_support::read_through;

constexpr std::size_t kBlock = 4096;

std::filesystem::path write_pattern(std::size_t size) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvane-read-ahead-" + std::to_string(os::process_id()) + "-" + std::to_string(size));
  testing_support::spit(path, testing_support::pattern(size));
  return path;
}

TEST(ReadAhead, DeliversTheFileInOrderWhateverItsSize) {
  for (std::size_t size : {std::size_t{0}, kBlock - 1, kBlock, kBlock + 1, 5 * kBlock + 3, 40 * kBlock}) {
    const auto path = write_pattern(size);
    InputFile file;
    ASSERT_TRUE(file.open(path));
    const std::string got = read_through(file, kBlock);
    ASSERT_EQ(got.size(), size);
    // Blocks start at pattern values 0, 80, 160, 240, 69 and so on, so swapped neighbours are
    // caught although the size is right.
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 251) << i;
    std::filesystem::remove(path);
  }
}

TEST(ReadAhead, StopsEarlyWithoutReadingToTheEnd) {
  const auto path = write_pattern(64 * kBlock);
  InputFile file;
  ASSERT_TRUE(file.open(path));
  {
    ReadAhead reader(file, kBlock);
    EXPECT_EQ(reader.next().length, kBlock);
  }  // the reader thread is blocked on a full ring here and must still stop
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvane

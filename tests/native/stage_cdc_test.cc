// stage_cdc with chunks longer than the memory cap: such a chunk continues
// in a ".chunk-tmp." file in the store. Small caps put every path of that
// spill within reach of small files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cdc/chunk_and_hash.h"
#include "cdc/stage_cdc.h"
#include "sha256/sha256.h"
#include "store/object_store.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

struct Case {
  std::uint64_t min, avg, max;
  std::size_t cap;
};

// Caps below, at and above the read size, against chunks of every length
// up to several MiB (max 2^40: no forced cut at all).
TEST_F(StageCdcSpill, ResultsDoNotDependOnTheMemoryCap) {
  const std::string data = random_bytes(3 * 1048576 + 12345, 1) + std::string(2 * 1048576 + 7, '\0');
  const fs::path file = root_ / "f.bin";
  spit(file, data);
  const Case cases[] = {
      {4096, 65536, 1u << 20, 1},
      {4096, 65536, 1u << 20, 1048576},
      {65536, 1u << 20, 1ull << 40, 1048576 + 1},
      {65536, 1u << 20, 1ull << 40, 3 * 1048576 / 2},
      {1u << 20, 1ull << 30, 1ull << 40, 2 * 1048576},  // one chunk over the whole file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + " cap " + std::to_string(c.cap));
    const auto expected = chunk_and_hash_file(file.string(), c.min, c.avg, c.max);
    remove_tree(objects_);
    const StagingResult first = stage_cdc(file.string(), objects_.string(), c.min, c.avg, c.max, c.cap);
    ASSERT_EQ(first.parts.size(), expected.size());
    std::uint64_t new_bytes = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(first.parts[i].hash, expected[i].hash);
      EXPECT_EQ(first.parts[i].name, expected[i].hash);
      EXPECT_EQ(first.parts[i].size, expected[i].size);
      EXPECT_EQ(first.parts[i].offset, expected[i].offset);
      if (first.parts[i].written) new_bytes += first.parts[i].size;
    }
    EXPECT_EQ(first.bytes_written, new_bytes);
    EXPECT_EQ(first.whole_hash, sha256_hex(data.data(), data.size()));
    expect_store_holds(first, data);

    // Again with the default cap into the full store: the same parts, nothing written.
    const StagingResult again = stage_cdc(file.string(), objects_.string(), c.min, c.avg, c.max);
    ASSERT_EQ(again.parts.size(), first.parts.size());
    for (std::size_t i = 0; i < again.parts.size(); ++i) {
      EXPECT_EQ(again.parts[i].hash, first.parts[i].hash);
      EXPECT_FALSE(again.parts[i].written);
    }
    EXPECT_EQ(again.bytes_written, 0u);
  }
}

// Two chunks with identical bytes, both spilled: the second finds the first's
// object and drops its copy; a damaged copy of it is replaced.
TEST_F(StageCdcSpill, SpilledChunkThatIsAlreadyStoredOrDamaged) {
  const std::string block = random_bytes(3 * 1048576 / 2, 2);
  const std::string data = block + block;
  const fs::path file = root_ / "f.bin";
  spit(file, data);
  const std::uint64_t n = block.size();
  StagingResult r = stage_cdc(file.string(), objects_.string(), n, n, n, 1);
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_TRUE(r.parts[0].written);
  EXPECT_FALSE(r.parts[1].written);
  EXPECT_EQ(r.bytes_written, n);
  expect_store_holds(r, data);

  const fs::path object = object_path(objects_, r.parts[0].hash);
  fs::resize_file(object, n / 2);
  r = stage_cdc(file.string(), objects_.string(), n, n, n, 1);
  EXPECT_TRUE(r.parts[0].written);
  EXPECT_FALSE(r.parts[1].written);
  expect_store_holds(r, data);
  EXPECT_EQ(fs::status(object).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace
}  // namespace orvane

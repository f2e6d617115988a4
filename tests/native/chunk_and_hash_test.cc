/*
 * Cuts and hashes one random file with pools of 1, 3 and 16 threads and expects identical chunks
 * in file order. The first run is also checked against the data itself, so agreement on a wrong
 * result cannot pass.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cdc/chunk_and_hash.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(ChunkAndHash, ResultDoesNotDependOnPoolSize) {
  TempDir dir;
  const fs::path file = dir.path() / "f.bin";
  const std::string data = random_bytes(300000, 5);
  spit(file, data);
  std::vector<std::vector<ChunkResult>> runs;
  for (int threads : {1, 3, 16}) {
    set_max_threads(threads);
    runs.push_back(chunk_and_hash_file(file.string(), 1000, 4096, 20000));
  }
  // Restored before the first ASSERT, which would leave the test early and keep 16 threads set.
  set_max_threads(0);
  // Chunks of at most 20000 bytes need only 15 for 300000, so more than 20 shows that some cuts
  // came before the maximum.
  ASSERT_GT(runs[0].size(), 20u);
  std::uint64_t offset = 0;
  for (const ChunkResult& r : runs[0]) {
    EXPECT_EQ(r.offset, offset);
    EXPECT_EQ(r.hash, sha256_hex(data.data() + r.offset, r.size));
    offset += r.size;
  }
  EXPECT_EQ(offset, data.size());
  for (const auto& run : runs) {
    ASSERT_EQ(run.size(), runs[0].size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      EXPECT_EQ(run[i].hash, runs[0][i].hash);
      EXPECT_EQ(run[i].offset, runs[0][i].offset);
    }
  }
}

}  // namespace
}  // namespace orvane

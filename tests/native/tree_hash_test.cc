/*
 * Compares the tree hash of a file on disk with a reference computed from the same bytes in
 * memory, over several chunk layouts and thread counts, and while the shared pool is swapped out
 * under a running call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filehash/tree_hash.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

using namespace testing_support;

TEST_F(TreeHash, SameResultForEveryPoolSizeAndChunkLayout) {
  struct Case {
    std::size_t size;
    std::uint32_t chunk;
  };
  // Covers exact and uneven ends: 33 bytes in chunks of 4 leave a last chunk of 1 byte, and 100 *
  // 4096 - 1 leaves one of 4095.
  const Case cases[] = {{32, 4}, {33, 4}, {8 * 1000 + 1, 1000}, {100 * 4096 - 1, 4096}, {3 * 1048576 + 17, 1 << 17}};
  for (const Case& c : cases) {
    const std::string data = pattern(c.size);
    const std::string path = write(data);
    const std::string expected = reference_tree_hash(data, c.chunk);
    for (std::int32_t threads : {1, 3, 4, 16, 0, -2}) {
      EXPECT_EQ(hash_file_tree(path, c.chunk, threads), expected)
          << "size " << c.size << ", chunk " << c.chunk << ", threads " << threads;
    }
  }
}

TEST_F(TreeHash, PoolReleasedAndReplacedDuringACallDoesNotDisturbIt) {
  constexpr std::uint32_t kChunk = 1024;
  const std::string data = pattern(40 * kChunk + 5);
  const std::string path = write(data);
  const auto pool = shared_pool(2);
  Gate gate;
  auto blockers = occupy_workers(*pool, gate);
  auto call = std::async(std::launch::async, [&] { return hash_file_tree(path, kChunk, 2); });
  // Two parked tasks plus at least two from the call make 4, so the call is already using this
  // pool when it is released.
  spin_until([&] { return pool->unfinished() >= 4; });
  release_pool();
  // The gate is still closed, so this hash can finish only on workers other than the two parked
  // ones.
  EXPECT_EQ(hash_file_tree(path, kChunk, 3), reference_tree_hash(data, kChunk));
  set_max_threads(1);
  gate.open();
  EXPECT_EQ(call.get(), reference_tree_hash(data, kChunk));
  for (auto& b : blockers) b.get();
}

}  // namespace
}  // namespace orvane

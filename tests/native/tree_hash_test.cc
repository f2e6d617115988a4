#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "posix_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

using namespace testing_support;

std::string reference_tree_hash(const std::string& data, std::size_t chunk_size) {
  std::string combined;
  for (std::size_t offset = 0; offset < data.size(); offset += chunk_size) {
    const std::size_t length = std::min(chunk_size, data.size() - offset);
    combined += sha256_hex(data.data() + offset, length);
  }
  return sha256_hex(combined.data(), combined.size());
}

bool open_by_this_process(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == file) return true;
  }
  return false;
}

class TreeHash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir();
    set_max_threads(0);
  }
  void TearDown() override {
    set_max_threads(0);
    fs::remove_all(dir_);
  }

  std::string write(const std::string& data) {
    const fs::path path = dir_ / "f.bin";
    spit(path, data);
    return path.string();
  }

  fs::path dir_;
};

// Pool sizes with the number of chunk tasks a call of 16 chunks queues on
// them: a task takes a quarter of a worker's share of the bytes.
class TreeHashWindow : public TreeHash, public ::testing::WithParamInterface<std::pair<std::uint32_t, std::size_t>> {};

TEST_P(TreeHashWindow, FileTruncatedAfterSizeWasReadFailsOnlyAfterEveryTaskEnded) {
  const auto [workers, window] = GetParam();
  constexpr std::uint32_t kChunk = 4096;
  const std::string path = write(pattern(16 * kChunk));
  const auto pool = shared_pool(workers);  // the call below reuses it
  Gate gate;
  auto blockers = occupy_workers(*pool, gate);

  auto call = std::async(std::launch::async, [&] {
    try {
      hash_file_tree(path, kChunk, static_cast<std::int32_t>(workers));
      return std::string("no failure");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  // With every worker parked, the call submits a full window and then waits:
  // the size has been read, no chunk yet.
  spin_until([&] { return pool->unfinished() >= workers + window; });
  EXPECT_EQ(pool->unfinished(), workers + window);

  fs::resize_file(path, kChunk + 100);  // chunk 1 comes up short
  gate.open();
  EXPECT_EQ(call.get(), "Failed to read chunk at offset 4096");
  for (auto& b : blockers) b.get();
  EXPECT_EQ(pool->unfinished(), 0u);
  EXPECT_FALSE(open_by_this_process(fs::canonical(path)));
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, TreeHashWindow,
                         ::testing::Values(std::make_pair(1u, std::size_t{4}), std::make_pair(2u, std::size_t{8}),
                                           std::make_pair(4u, std::size_t{16}), std::make_pair(16u, std::size_t{16})));

TEST_F(TreeHash, SameResultForEveryPoolSizeAndChunkLayout) {
  struct Case {
    std::size_t size;
    std::uint32_t chunk;
  };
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
  spin_until([&] { return pool->unfinished() >= 4; });
  release_pool();
  EXPECT_EQ(hash_file_tree(path, kChunk, 3), reference_tree_hash(data, kChunk));
  set_max_threads(1);
  gate.open();
  EXPECT_EQ(call.get(), reference_tree_hash(data, kChunk));
  for (auto& b : blockers) b.get();
}

}  // namespace
}  // namespace orvane

// The tree hash of a file truncated during the call; /proc tells whether
// the call left it open.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include "filehash/tree_hash.h"
#include "pool/shared_pool.h"
#include "posix_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

using namespace testing_support;

bool open_by_this_process(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == file) return true;
  }
  return false;
}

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

}  // namespace
}  // namespace orvane

// stage_cdc spilling into a store it may not write, or past a file-size
// limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "cdc/chunk_and_hash.h"
#include "cdc/stage_cdc.h"
#include "posix_test_support.h"
#include "store/object_store.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The temporary file cannot be created (the store's root is not writable):
// stored chunks still stage; a missing one fails with the reason.
TEST_F(StageCdcSpill, ReadOnlyRootHashesWithoutATemporaryFile) {
  const std::string data = random_bytes(3 * 1572864 + 99, 3);
  const fs::path file = root_ / "f.bin";
  spit(file, data);
  fs::permissions(file, fs::perms::all);
  const std::uint64_t n = 1572864;  // chunks end inside reads: each one spills
  const StagingResult full = stage_cdc(file.string(), objects_.string(), n, n, n);
  ASSERT_EQ(full.parts.size(), 3u);
  fs::permissions(objects_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);

  const std::string ok = message_from_child([&] {
    drop_privileges();
    const StagingResult r = stage_cdc(file.string(), objects_.string(), n, n, n, 1);
    if (r.parts.size() != 3 || r.bytes_written != 0 || r.whole_hash != full.whole_hash) {
      throw std::runtime_error("wrong result");
    }
  });
  EXPECT_EQ(ok, "");

  const fs::path missing = object_path(objects_, full.parts[1].hash);
  fs::remove(missing);
  const std::string failed = message_from_child([&] {
    drop_privileges();
    stage_cdc(file.string(), objects_.string(), n, n, n, 1);
  });
  const std::string prefix = "Cannot open temp staging file: " + objects_.string() + "/" + kChunkTempPrefix;
  EXPECT_EQ(failed.rfind(prefix, 0), 0u) << failed;
  EXPECT_EQ(failed.substr(failed.size() - 19), ": Permission denied") << failed;
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(count_named(objects_, kChunkTempPrefix), 0u);
}

// Files may not grow past the limit: writing the spill fails with the
// reason, at the chunk's offset, and leaves no temporary file.
TEST_F(StageCdcSpill, FullDiskWhileSpilling) {
  const std::string data = random_bytes(5 * 1048576, 4);
  const fs::path file = root_ / "f.bin";
  spit(file, data);
  const std::uint64_t n = 1048576;
  const std::string message = message_from_child([&] {
    limit_file_size(n + 4096);
    stage_cdc(file.string(), objects_.string(), 2 * n, 2 * n, 2 * n, 4096);
  });
  const auto chunks = chunk_and_hash_file(file.string(), 2 * n, 2 * n, 2 * n);
  ASSERT_EQ(chunks[0].size, 2 * n);
  EXPECT_EQ(message, "Failed writing temp staging file for chunk at offset 0 in " + file.string() + ": File too large");
  EXPECT_EQ(count_named(objects_, kChunkTempPrefix), 0u);
  EXPECT_FALSE(fs::exists(object_path(objects_, chunks[0].hash)));
}

}  // namespace
}  // namespace orvane

// Restoring at every pool size: one thread, the paired helper, and the
// whole file's hash on its own thread beside the pool's object checks.
// Run under ThreadSanitizer too.
#include "store/file_restore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/shared_pool.h"
#include "store/integrity_error.h"
#include "test_support.h"

namespace orvane {
namespace {

using namespace testing_support;

constexpr std::uint64_t kMiB = 1 << 20;

class FileRestoreTest : public ScratchDir, public ::testing::WithParamInterface<std::int32_t> {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    set_max_threads(GetParam());
    fs::create_directories(root_ / "objects");
    // Small objects around large ones, an empty one and a repeated one: some
    // checked a batch at a time, some each as a stream.
    std::vector<std::string> pieces;
    for (unsigned i = 0; i < 120; ++i) pieces.push_back(random_bytes(1 + (i * 7919) % 200000, i));
    pieces.insert(pieces.begin() + 40, random_bytes(9 * kMiB + 7, 500));
    pieces.insert(pieces.begin() + 41, "");
    pieces.insert(pieces.begin() + 80, random_bytes(4 * kMiB, 501));
    pieces.insert(pieces.begin() + 81, random_bytes(4 * kMiB + 1, 502));
    pieces.push_back(pieces[3]);
    for (const std::string& piece : pieces) {
      const std::string id = id_of(piece);
      const fs::path path = object_path(root_ / "objects", id);
      fs::create_directories(path.parent_path());
      spit(path, piece);
      parts_.push_back({id, piece.size(), data_.size()});
      data_ += piece;
    }
  }
  void TearDown() override {
    set_max_threads(0);
    ScratchDir::TearDown();
  }

  // Same size, other bytes.
  void flip(const RestorePart& part) {
    const fs::path path = object_path(root_ / "objects", part.hash);
    std::string bytes = slurp(path);
    bytes[bytes.size() / 2] ^= 1;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    spit(path, bytes);
  }

  const AssumedCpus cpus_{static_cast<std::uint32_t>(GetParam())};
  std::vector<RestorePart> parts_;
  std::string data_;
};

TEST_P(FileRestoreTest, GivesTheFileBackWithOrWithoutItsHash) {
  const std::string dest = (root_ / "restored").string();
  for (const std::optional<std::string>& whole :
       {std::optional<std::string>(id_of(data_)), std::optional<std::string>()}) {
    const RestoredFile restored = restore_file(parts_, (root_ / "objects").string(), dest, whole, CallProgress());
    EXPECT_EQ(restored.whole_hash, id_of(data_));
    EXPECT_EQ(restored.size, data_.size());
    EXPECT_EQ(slurp(dest), data_);
  }
}

TEST_P(FileRestoreTest, ReportsTheFirstDamagedObjectInFileOrder) {
  // A large one damaged, and a small one after it that is hashed sooner.
  flip(parts_[40]);
  flip(parts_[42]);
  spit(root_ / "restored", "old");
  try {
    restore_file(parts_, (root_ / "objects").string(), (root_ / "restored").string(), std::nullopt, CallProgress());
    FAIL() << "restored from damaged objects";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.details().object_id, parts_[40].hash);
  }
  EXPECT_EQ(slurp(root_ / "restored"), "old");
  EXPECT_EQ(files_named(root_, ".restored.restore-tmp.").size(), 0u);
}

TEST_P(FileRestoreTest, WholeFileMismatchFailsAfterEveryObjectPassed) {
  const std::string wrong(64, 'a');
  try {
    restore_file(parts_, (root_ / "objects").string(), (root_ / "restored").string(), wrong, CallProgress());
    FAIL() << "a wrong whole_hash was accepted";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.details().expected, wrong);
    EXPECT_EQ(e.details().actual, id_of(data_));
  }
  EXPECT_FALSE(fs::exists(root_ / "restored"));
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, FileRestoreTest, ::testing::Values(1, 2, 3, 8));

}  // namespace
}  // namespace orvane

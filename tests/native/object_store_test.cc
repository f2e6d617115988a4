/*
 * Exercises object_path(), publish_object(), publish_staged() and create_temp_file() against a
 * scratch directory on the real file system. Contents get their id from id_of(), are published
 * from memory or from a staged file, and are then checked through the path that object_path()
 * gives for the id. The return value matters throughout: true when the call put the object in
 * place, false when an entry already there was kept. Successes and errors alike are checked for
 * leftover temporary files, and the last two tests run many threads to check unique names and
 * racing writers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/platform.h"
#include "sha256/sha256.h"
#include "store/object_store.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST_F(ObjectStore, ObjectPathFansOutOnTheFirstTwoCharacters) {
  const std::string id = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(object_path("/s", id), fs::path("/s/e3/b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // Two characters are the shortest id accepted: the shard takes both, the file name is left
  // empty, and the path ends in a separator.
  EXPECT_EQ(object_path("/s", "ab"), fs::path("/s/ab/"));
}

TEST_F(ObjectStore, IdShorterThanTwoCharactersTouchesNothing) {
  // Staged under root_, not objects_, so that the test does not create objects_ itself; its
  // absence afterwards shows that the id was refused before any directory was made.
  PendingObject temp = staged(root_, "x");
  for (const std::string id : {"", "a"}) {
    EXPECT_THROW(object_path(objects_, id), std::out_of_range);
    EXPECT_THROW(publish_object(objects_, id, "x", 1), std::out_of_range);
  }
  EXPECT_FALSE(fs::exists(objects_));
  EXPECT_THROW(publish_staged(temp, objects_, "a", 1), std::out_of_range);
  EXPECT_FALSE(fs::exists(objects_));
}

TEST_F(ObjectStore, PublishCreatesRootAndShardOnceThenSkips) {
  const std::string bytes = pattern(100000);
  const std::string id = id_of(bytes);
  const fs::path final_path = object_path(objects_, id);

  EXPECT_TRUE(publish_object(objects_, id, bytes.data(), bytes.size()));
  EXPECT_EQ(slurp(final_path), bytes);
  EXPECT_TRUE(files_named(objects_, "rest.tmp.").empty());

  // Back-dated: the object found present is freshened, not rewritten.
  const auto old_time = fs::last_write_time(final_path) - std::chrono::hours(24);
  fs::last_write_time(final_path, old_time);
  os::FileInfo before;
  ASSERT_TRUE(os::stat_path(final_path, before));
  // Other bytes of the same size: only the size can tell a damaged object.
  const std::string other = pattern(bytes.size(), 3);
  EXPECT_FALSE(publish_object(objects_, id, other.data(), other.size()));
  // The time was set back 24 hours, so a freshened one lies about 24 hours after old_time. Asking
  // for 23 leaves an hour of slack for clocks and timestamp rounding.
  EXPECT_GT(fs::last_write_time(final_path), old_time + std::chrono::hours(23));
  os::FileInfo after;
  ASSERT_TRUE(os::stat_path(final_path, after));
  // A file renamed into place would have another identity, so this tells a touched file from a
  // replaced one.
  EXPECT_TRUE(os::same_file(before, after));
  EXPECT_EQ(slurp(final_path), bytes);
}

TEST_F(ObjectStore, ZeroBytesMakeAnEmptyObject) {
  const std::string id = id_of("");
  // A null pointer is valid input as long as the size is 0.
  EXPECT_TRUE(publish_object(objects_, id, nullptr, 0));
  EXPECT_TRUE(fs::is_regular_file(object_path(objects_, id)));
  EXPECT_EQ(fs::file_size(object_path(objects_, id)), 0u);
}

// The size check that lets a damaged object be replaced applies to regular files; a directory at
// the path is kept and reported as present.
TEST_F(ObjectStore, AnyEntryAtTheObjectPathCountsAsPresent) {
  const std::string bytes = pattern(10);
  const std::string id = id_of(bytes);
  const fs::path final_path = object_path(objects_, id);
  fs::create_directories(final_path);  // a directory where the object goes
  EXPECT_FALSE(publish_object(objects_, id, bytes.data(), bytes.size()));
  EXPECT_TRUE(fs::is_directory(final_path));

  PendingObject temp = staged(root_, bytes);
  // Taken before the call, because the check after it needs the name whatever publishing does to
  // temp.
  const fs::path temp_path = temp.path();
  EXPECT_FALSE(publish_staged(temp, objects_, id, bytes.size()));
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_TRUE(files_named(objects_, "rest.tmp.").empty());
}

// A regular file of the wrong size at the object path (a truncated copy, a
// file cut by a crash) is published over, read-only or not, from memory and
// from a staged file; one of the right size is trusted.
TEST_F(ObjectStore, DamagedObjectIsPublishedOver) {
  // One case: on_disk is planted at the path of an object of object_size bytes. The flag replaced
  // gives both the expected return value and which of the two contents must be there afterwards.
  struct Damage {
    std::size_t object_size;
    std::string on_disk;
    bool replaced;
  };
  const Damage cases[] = {
      {1000, pattern(999), true},       // cut short
      {1000, pattern(1001), true},      // too long
      {1000, "", true},                 // emptied
      {0, "x", true},                   // the empty object holding a byte
      {1000, pattern(1000, 7), false},  // right size, other bytes: only the size is checked
  };
  for (const bool from_memory : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.object_size) + " as " + std::to_string(c.on_disk.size()) +
                   (from_memory ? " from memory" : " staged"));
      // Four of the cases publish the same 1000 bytes and so share an id and a path; without a
      // fresh store, one case would meet the read-only file of the one before.
      remove_tree(objects_);
      const std::string bytes = pattern(c.object_size);
      const std::string id = id_of(bytes);
      const fs::path final_path = object_path(objects_, id);
      fs::create_directories(final_path.parent_path());
      spit(final_path, c.on_disk);
      fs::permissions(final_path, kReadOnly);
      bool written;
      if (from_memory) {
        written = publish_object(objects_, id, bytes.data(), bytes.size());
      } else {
        // Staged inside objects_, on the same volume as the final path, so that a rename can move
        // it there.
        PendingObject temp = staged(objects_, bytes);
        const fs::path temp_path = temp.path();
        written = publish_staged(temp, objects_, id, bytes.size());
        EXPECT_FALSE(fs::exists(temp_path));
      }
      EXPECT_EQ(written, c.replaced);
      // With 999 bytes on disk for a 1000-byte object the new bytes must be found; with 1000 other
      // bytes on disk the call returns false and those stay.
      EXPECT_EQ(slurp(final_path), c.replaced ? bytes : c.on_disk);
      EXPECT_TRUE(files_named(objects_, "rest.tmp.").empty());
    }
  }
}

TEST_F(ObjectStore, FileWhereTheShardDirectoryGoesIsAFileSystemError) {
  const std::string bytes = pattern(10);
  const std::string id = id_of(bytes);
  fs::create_directories(objects_);
  spit(objects_ / id.substr(0, 2), "not a directory");
  try {
    publish_object(objects_, id, bytes.data(), bytes.size());
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory) << e.what();
    // The error names the shard, the entry that is in the way, rather than the object's path below
    // it.
    EXPECT_EQ(e.path1(), objects_ / id.substr(0, 2));
  }

  // The staged file is not left behind under its temporary name.
  PendingObject temp = staged(objects_, bytes);
  const fs::path temp_path = temp.path();
  EXPECT_THROW(publish_staged(temp, objects_, id, bytes.size()), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_EQ(slurp(objects_ / id.substr(0, 2)), "not a directory");
}

TEST_F(ObjectStore, ObjectsDirectoryUnderAFileIsAFileSystemError) {
  spit(root_ / "file", "x");
  const std::string id = id_of("x");
  EXPECT_THROW(publish_object(root_ / "file" / "objects", id, "x", 1), fs::filesystem_error);
}

// The stages share one id and depend on their order: the two failing ones must leave no object
// behind, or the plain publish after them would return false instead of true.
TEST_F(ObjectStore, PublishMovesTheFileOrReportsTheRenameError) {
  const std::string bytes = pattern(5000);
  const std::string id = id_of(bytes);

  // Temporary file gone before the rename: the rename's own error.
  {
    PendingObject temp = staged(objects_, bytes);
    os::remove_file(temp.path());  // read-only, which std::filesystem cannot remove on Windows
    expect_runtime_error([&] { publish_staged(temp, objects_, id, bytes.size()); },
                         "Failed to publish object " + id + ": No such file or directory");
  }

  // A file on another volume cannot be renamed into the store.
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm) && fs::status(shm).type() == fs::file_type::directory) {
    os::FileInfo a, b;
    // Only a different device makes the rename fail. Where the scratch directory is on the same
    // file system as /dev/shm, or there is no such directory, this stage is skipped.
    if (os::stat_path(shm, a) && os::stat_path(objects_, b) && a.device != b.device) {
      PendingObject foreign = staged(shm, bytes);
      const fs::path foreign_path = foreign.path();
      expect_runtime_error([&] { publish_staged(foreign, objects_, id, bytes.size()); },
                           "Failed to publish object " + id + ": Invalid cross-device link");
      EXPECT_FALSE(fs::exists(foreign_path));
      EXPECT_FALSE(fs::exists(object_path(objects_, id)));
    }
  }

  PendingObject temp = staged(objects_, bytes);
  fs::path temp_path = temp.path();
  EXPECT_TRUE(publish_staged(temp, objects_, id, bytes.size()));
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_EQ(slurp(object_path(objects_, id)), bytes);

  // Already stored: dropped, the object untouched.
  PendingObject other = staged(objects_, "other bytes");
  temp_path = other.path();
  // The size given is that of the stored object, 5000, not the 11 bytes staged, so the object
  // present counts as whole and the staged file is dropped.
  EXPECT_FALSE(publish_staged(other, objects_, id, bytes.size()));
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_EQ(slurp(object_path(objects_, id)), bytes);
}

TEST_F(ObjectStore, TemporaryNamesKeepTheirPrefixAndAreNeverShared) {
  fs::create_directories(objects_);
  // The name takes the counter's value before it is raised: 41 ends up in the file name and 42 is
  // left for the next call.
  std::atomic<std::uint64_t> counter{41};
  TempFile counted = create_temp_file(objects_, ".stage-tmp.", &counter);
  ASSERT_TRUE(counted.out.is_open());
  counted.out.discard();
  EXPECT_TRUE(matches(counted.path.filename().string(), "\\.stage-tmp\\.[0-9]+\\.41")) << counted.path;
  EXPECT_EQ(counter.load(), 42u);

  // Many threads asking at once, with and without a counter: one file each.
  constexpr int kThreads = 8, kEach = 200;
  // Each thread appends to its own inner vector, so no lock is needed; the vectors are read only
  // after the joins.
  std::vector<std::vector<fs::path>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd threads use one prefix without a counter, even threads the other prefix with the
        // shared counter, so both ways of naming run at once in one directory.
        TempFile f = create_temp_file(objects_, t % 2 ? "rest.tmp." : ".stage-tmp.", t % 2 ? nullptr : &counter);
        // Assertions are left to the main thread: a file that could not be opened shows up there
        // as a count below kEach.
        if (!f.out.is_open()) continue;
        f.out.discard();
        made[t].push_back(f.path);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> all;
  for (const auto& v : made) {
    EXPECT_EQ(v.size(), static_cast<std::size_t>(kEach));
    all.insert(v.begin(), v.end());
  }
  // The set drops duplicates, so anything below 8 * 200 = 1600 means that two calls returned the
  // same path.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& p : all) {
    EXPECT_TRUE(matches(p.filename().string(), "(rest\\.tmp\\.|\\.stage-tmp\\.)[0-9.]+")) << p;
  }
}

TEST_F(ObjectStore, ConcurrentThreadsPublishingTheSameObjects) {
  const auto contents = contents_for_race();
  constexpr unsigned kWriters = 6;
  // wins[w][i] is what writer w reported for object i. All rows are sized before the threads
  // start, and each thread writes to its own row only.
  std::vector<std::vector<int>> wins(kWriters, std::vector<int>(contents.size(), 0));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Holds every writer back until all are started, so that they really compete instead of running
  // one after another.
  std::atomic<bool> go{false};
  for (unsigned w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      try {
        publish_all(objects_, contents, w, wins[w]);
      } catch (...) {
        // An exception leaving a thread function would end the whole process, so it is counted
        // here and checked after the joins.
        ++failures;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    int total = 0;
    for (const auto& w : wins) total += w[i];
    // At least one, not exactly one: several writers may find an object absent and each report
    // having written it.
    EXPECT_GE(total, 1) << "object " << i << " reported by nobody";
  }
  expect_store_holds_exactly(objects_, contents);
}

}  // namespace
}  // namespace orvane

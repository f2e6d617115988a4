#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sha256/sha256.h"
#include "store/object_store.h"
#include "posix_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

bool matches(const std::string& text, const std::string& regex) { return std::regex_match(text, std::regex(regex)); }
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A staged object: a temporary file in `dir` holding `bytes`, not yet published.
PendingObject staged(const fs::path& dir, const std::string& bytes) {
  fs::create_directories(dir);
  PendingObject temp(dir, ".stage-tmp.");
  EXPECT_TRUE(temp.is_open());
  EXPECT_TRUE(temp.write(bytes.data(), bytes.size()));
  return temp;
}

bool publish_staged(PendingObject& temp, const fs::path& objects, const std::string& id, std::uint64_t size) {
  return temp.publish(objects, id, size, "Failed writing staged object");
}

class ObjectStore : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    objects_ = root_ / "objects";
  }

  fs::path objects_;
};

TEST_F(ObjectStore, ObjectPathFansOutOnTheFirstTwoCharacters) {
  const std::string id = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(object_path("/s", id), fs::path("/s/e3/b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(object_path("/s", "ab"), fs::path("/s/ab/"));
}

TEST_F(ObjectStore, IdShorterThanTwoCharactersTouchesNothing) {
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

  // Back-date the object so a rewrite would show in its mtime.
  const auto old_time = fs::last_write_time(final_path) - std::chrono::hours(24);
  fs::last_write_time(final_path, old_time);
  struct stat before;
  ASSERT_EQ(::stat(final_path.c_str(), &before), 0);
  // Other bytes of the same size: only the size can tell a damaged object.
  const std::string other = pattern(bytes.size(), 3);
  EXPECT_FALSE(publish_object(objects_, id, other.data(), other.size()));
  EXPECT_EQ(fs::last_write_time(final_path), old_time);
  struct stat after;
  ASSERT_EQ(::stat(final_path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(final_path), bytes);
}

TEST_F(ObjectStore, ZeroBytesMakeAnEmptyObject) {
  const std::string id = id_of("");
  EXPECT_TRUE(publish_object(objects_, id, nullptr, 0));
  EXPECT_TRUE(fs::is_regular_file(object_path(objects_, id)));
  EXPECT_EQ(fs::file_size(object_path(objects_, id)), 0u);
}

TEST_F(ObjectStore, AnyEntryAtTheObjectPathCountsAsPresent) {
  const std::string bytes = pattern(10);
  const std::string id = id_of(bytes);
  const fs::path final_path = object_path(objects_, id);
  fs::create_directories(final_path);  // a directory where the object goes
  EXPECT_FALSE(publish_object(objects_, id, bytes.data(), bytes.size()));
  EXPECT_TRUE(fs::is_directory(final_path));

  PendingObject temp = staged(root_, bytes);
  const fs::path temp_path = temp.path();
  EXPECT_FALSE(publish_staged(temp, objects_, id, bytes.size()));
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_TRUE(files_named(objects_, "rest.tmp.").empty());
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

// A regular file of the wrong size at the object path (a truncated copy, a
// file cut by a crash) is published over, read-only or not, from memory and
// from a staged file; one of the right size is trusted.
TEST_F(ObjectStore, DamagedObjectIsPublishedOver) {
  struct Damage {
    std::size_t object_size;
    std::string on_disk;
    bool replaced;
  };
  const Damage cases[] = {
      {1000, pattern(999), true},   // cut short
      {1000, pattern(1001), true},  // too long
      {1000, "", true},             // emptied
      {0, "x", true},               // the empty object holding a byte
      {1000, pattern(1000, 7), false},  // right size, other bytes: only the size is checked
  };
  for (const bool from_memory : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.object_size) + " as " + std::to_string(c.on_disk.size()) +
                   (from_memory ? " from memory" : " staged"));
      fs::remove_all(objects_);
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
        PendingObject temp = staged(objects_, bytes);
        const fs::path temp_path = temp.path();
        written = publish_staged(temp, objects_, id, bytes.size());
        EXPECT_FALSE(fs::exists(temp_path));
      }
      EXPECT_EQ(written, c.replaced);
      EXPECT_EQ(slurp(final_path), c.replaced ? bytes : c.on_disk);
      EXPECT_TRUE(files_named(objects_, "rest.tmp.").empty());
    }
  }
}

TEST_F(ObjectStore, UnprivilegedWriterPublishesOverADamagedReadOnlyObject) {
  const std::string bytes = pattern(5000);
  const std::string id = id_of(bytes);
  const fs::path final_path = object_path(objects_, id);
  fs::create_directories(final_path.parent_path());
  fs::permissions(root_, fs::perms::all);
  fs::permissions(objects_, fs::perms::all);
  fs::permissions(final_path.parent_path(), fs::perms::all);
  spit(final_path, bytes.substr(0, 10));  // root's, read-only
  fs::permissions(final_path, kReadOnly);
  const ChildResult child = run_in_child([&] {
    drop_privileges();
    if (!publish_object(objects_, id, bytes.data(), bytes.size())) throw std::runtime_error("not written");
  });
  EXPECT_EQ(child.exit_code, 0) << child.message;
  EXPECT_EQ(slurp(final_path), bytes);
  struct stat st;
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
}

// Objects are read-only (0444 less the umask) however they are published;
// directories keep 0777 less the umask.
TEST_F(ObjectStore, ObjectsAreCreatedReadOnly) {
  for (const mode_t mask : {022, 077, 0}) {
    SCOPED_TRACE(mask);
    fs::remove_all(objects_);
    const ChildResult child = run_in_child([&] {
      ::umask(mask);
      const std::string a = pattern(100, 1), b = pattern(100, 2);
      publish_object(objects_, id_of(a), a.data(), a.size());
      std::atomic<std::uint64_t> counter{0};
      PendingObject temp(objects_, ".stage-tmp.", &counter);
      if (!temp.is_open() || !temp.write(b.data(), b.size())) throw std::runtime_error("staging write failed");
      publish_staged(temp, objects_, id_of(b), b.size());
    });
    ASSERT_EQ(child.exit_code, 0) << child.message;
    const auto expected_file = static_cast<fs::perms>(0444 & ~mask);
    const auto expected_dir = static_cast<fs::perms>(0777 & ~mask);
    for (unsigned seed : {1u, 2u}) {
      const fs::path p = object_path(objects_, id_of(pattern(100, seed)));
      EXPECT_EQ(mode_of(p), expected_file) << p;
      EXPECT_EQ(mode_of(p.parent_path()), expected_dir) << p;
    }
    EXPECT_EQ(mode_of(objects_), expected_dir);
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

TEST_F(ObjectStore, FullDiskFailsTheWriteAndRemovesTheTemporaryFile) {
  const std::string bytes = pattern(64 * 1024);
  const std::string id = id_of(bytes);
  const ChildResult child = run_in_child([&] {
    limit_file_size(4096);
    publish_object(objects_, id, bytes.data(), bytes.size());
  });
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_EQ(child.message, "Failed writing object " + id + ": File too large");
  EXPECT_FALSE(fs::exists(object_path(objects_, id)));
  EXPECT_TRUE(fs::is_directory(object_path(objects_, id).parent_path()));  // directories stay
  EXPECT_TRUE(files_named(objects_, "rest.tmp.").empty());
}

TEST_F(ObjectStore, UnwritableShardDirectoryCannotOpenTheTemporaryFile) {
  const std::string bytes = pattern(10);
  const std::string id = id_of(bytes);
  const fs::path shard = object_path(objects_, id).parent_path();
  fs::create_directories(shard);  // root's, mode 0755
  const ChildResult child = run_in_child([&] {
    drop_privileges();
    publish_object(objects_, id, bytes.data(), bytes.size());
  });
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_TRUE(starts_with(child.message, "Cannot open temp object for write: " + shard.string() + "/"))
      << child.message;
  EXPECT_TRUE(matches(child.message.substr(child.message.rfind('/') + 1), "rest\\.tmp\\.[0-9]+: Permission denied"))
      << child.message;
  EXPECT_TRUE(fs::is_empty(shard));
}

// A root long enough that the 62-character object name no longer fits in
// PATH_MAX while the shorter temporary name still does: the rename fails
// for real and nothing is at the object path.
fs::path root_for_too_long_object_names(const fs::path& base) {
  fs::path dir = base;
  while (dir.string().size() < 4040 - 201) dir /= std::string(200, 'd');
  dir /= std::string(4040 - dir.string().size() - 1, 'e');
  return dir;
}

TEST_F(ObjectStore, FailedRenameWithoutObjectReportsTheSystemMessage) {
  const fs::path objects = root_for_too_long_object_names(root_);
  ASSERT_EQ(objects.string().size(), 4040u);
  const std::string bytes = pattern(10);
  const std::string id = id_of(bytes);
  try {
    publish_object(objects, id, bytes.data(), bytes.size());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to publish object " + id + ": File name too long");
  }
  EXPECT_TRUE(fs::is_empty(objects / id.substr(0, 2)));  // temporary file removed

  PendingObject temp = staged(objects, bytes);
  const fs::path temp_path = temp.path();
  try {
    publish_staged(temp, objects, id, bytes.size());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to publish object " + id + ": File name too long");
  }
  EXPECT_FALSE(fs::exists(temp_path));
}

TEST_F(ObjectStore, SystemFailuresCarryTheirErrnoAndPaths) {
  const std::string bytes = pattern(10);
  const std::string id = id_of(bytes);
  const fs::path objects = root_for_too_long_object_names(root_);
  try {
    publish_object(objects, id, bytes.data(), bytes.size());
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error(), ENAMETOOLONG);
    EXPECT_TRUE(starts_with(e.path(), (objects / id.substr(0, 2) / "rest.tmp.").string())) << e.path();
    EXPECT_EQ(e.path2(), object_path(objects, id).string());
  }

  const std::string big = pattern(64 * 1024);
  const ChildResult child = run_in_child([&] {
    limit_file_size(4096);
    try {
      publish_object(objects_, id_of(big), big.data(), big.size());
    } catch (const OsError& e) {
      const std::string shard = object_path(objects_, id_of(big)).parent_path().string();
      if (e.error() == EFBIG && starts_with(e.path(), shard + "/rest.tmp.") && e.path2().empty()) throw;
    }
    throw std::runtime_error("not an OsError with EFBIG and the temporary file's path");
  });
  EXPECT_EQ(child.message, "Failed writing object " + id_of(big) + ": File too large");
}

TEST_F(ObjectStore, PublishMovesTheFileOrReportsTheRenameError) {
  const std::string bytes = pattern(5000);
  const std::string id = id_of(bytes);

  // Temporary file gone before the rename: the rename's own error.
  {
    PendingObject temp = staged(objects_, bytes);
    fs::remove(temp.path());
    try {
      publish_staged(temp, objects_, id, bytes.size());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to publish object " + id + ": No such file or directory");
    }
  }

  // A file on another volume cannot be renamed into the store.
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm) && fs::status(shm).type() == fs::file_type::directory) {
    struct stat a, b;
    if (::stat(shm.c_str(), &a) == 0 && ::stat(objects_.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
      PendingObject foreign = staged(shm, bytes);
      const fs::path foreign_path = foreign.path();
      try {
        publish_staged(foreign, objects_, id, bytes.size());
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to publish object " + id + ": Invalid cross-device link");
      }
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
  EXPECT_FALSE(publish_staged(other, objects_, id, bytes.size()));
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_EQ(slurp(object_path(objects_, id)), bytes);
}

TEST_F(ObjectStore, TemporaryNamesKeepTheirPrefixAndAreNeverShared) {
  fs::create_directories(objects_);
  std::atomic<std::uint64_t> counter{41};
  TempFile counted = create_temp_file(objects_, ".stage-tmp.", &counter);
  ASSERT_NE(counted.handle, os::kNoHandle);
  os::close(counted.handle);
  EXPECT_TRUE(matches(counted.path.filename().string(), "\\.stage-tmp\\.[0-9]+\\.41")) << counted.path;
  EXPECT_EQ(counter.load(), 42u);

  // Many threads asking at once, with and without a counter: one file each.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<fs::path>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TempFile f = create_temp_file(objects_, t % 2 ? "rest.tmp." : ".stage-tmp.", t % 2 ? nullptr : &counter);
        if (f.handle == os::kNoHandle) continue;
        os::close(f.handle);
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
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& p : all) {
    EXPECT_TRUE(matches(p.filename().string(), "(rest\\.tmp\\.|\\.stage-tmp\\.)[0-9.]+")) << p;
  }
}

// Several writers publish the same set of objects, from memory and from
// staged files; the store must hold exactly the right bytes and no leftovers.
void publish_all(const fs::path& objects, const std::vector<std::string>& contents, unsigned writer,
                 std::vector<int>& wins) {
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string id = id_of(contents[i]);
    bool written;
    if ((i + writer) % 3 == 0) {
      fs::create_directories(objects);
      static std::atomic<std::uint64_t> counter{0};
      PendingObject temp(objects, ".stage-tmp.", &counter);
      if (!temp.is_open() || !temp.write(contents[i].data(), contents[i].size())) {
        throw std::runtime_error("staging write failed");
      }
      written = publish_staged(temp, objects, id, contents[i].size());
    } else {
      written = publish_object(objects, id, contents[i].data(), contents[i].size());
    }
    wins[i] += written ? 1 : 0;
  }
}

std::vector<std::string> contents_for_race() {
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 24; ++i) contents.push_back(pattern(1000 + 7919 * i, i));
  contents.push_back("");
  return contents;
}

void expect_store_holds_exactly(const fs::path& objects, const std::vector<std::string>& contents) {
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(objects)) {
    if (!e.is_regular_file()) continue;
    ++count;
    const std::string name = e.path().parent_path().filename().string() + e.path().filename().string();
    EXPECT_EQ(id_of(slurp(e.path())), name) << e.path();
  }
  EXPECT_EQ(count, contents.size());
  for (const auto& c : contents) EXPECT_TRUE(fs::exists(object_path(objects, id_of(c))));
}

TEST_F(ObjectStore, ConcurrentThreadsPublishingTheSameObjects) {
  const auto contents = contents_for_race();
  constexpr unsigned kWriters = 6;
  std::vector<std::vector<int>> wins(kWriters, std::vector<int>(contents.size(), 0));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  for (unsigned w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      try {
        publish_all(objects_, contents, w, wins[w]);
      } catch (...) {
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
    EXPECT_GE(total, 1) << "object " << i << " reported by nobody";
  }
  expect_store_holds_exactly(objects_, contents);
}

TEST_F(ObjectStore, ConcurrentProcessesPublishingTheSameObjects) {
  const auto contents = contents_for_race();
  constexpr int kWriters = 4;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Start together: the read returns once the parent closes its end.
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);
      int code = 0;
      try {
        std::vector<int> wins(contents.size(), 0);
        for (int round = 0; round < 3; ++round) publish_all(objects_, contents, static_cast<unsigned>(w), wins);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expect_store_holds_exactly(objects_, contents);
}

}  // namespace
}  // namespace orvane

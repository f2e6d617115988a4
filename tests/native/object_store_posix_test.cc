// Publishing objects as another user, under a umask, a file-size limit or
// PATH_MAX, and from several processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "posix_test_support.h"
#include "store/object_store.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The mask keeps the set-id and sticky bits as well as the nine permission bits, so a stray one
// fails the comparison.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST_F(ObjectStore, UnprivilegedWriterPublishesOverADamagedReadOnlyObject) {
  const std::string bytes = pattern(5000);
  const std::string id = id_of(bytes);
  const fs::path final_path = object_path(objects_, id);
  fs::create_directories(final_path.parent_path());
  fs::permissions(root_, fs::perms::all);
  fs::permissions(objects_, fs::perms::all);
  // Replacing a file by rename needs write permission on its directory, not on the file itself, so
  // the other user can publish over a read-only object that belongs to root.
  fs::permissions(final_path.parent_path(), fs::perms::all);
  spit(final_path, bytes.substr(0, 10));  // root's, read-only
  fs::permissions(final_path, kReadOnly);
  // Done in a child so that the test process keeps its own privileges for the checks and tests
  // that follow.
  const ChildResult child = run_in_child([&] {
    drop_privileges();
    if (!publish_object(objects_, id, bytes.data(), bytes.size())) throw std::runtime_error("not written");
  });
  EXPECT_EQ(child.exit_code, 0) << child.message;
  EXPECT_EQ(slurp(final_path), bytes);
  struct stat st;
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  // The new owner shows that a new file took the object's place; rewriting the old one would have
  // left it root's.
  EXPECT_EQ(st.st_uid, kNobody);
}

// Objects are read-only (0444 less the umask) however they are published;
// directories keep 0777 less the umask.
TEST_F(ObjectStore, ObjectsAreCreatedReadOnly) {
  // Mask 022 gives files 0444 and directories 0755, 077 gives 0400 and 0700, and 0 gives 0444 and
  // 0777.
  for (const mode_t mask : {022, 077, 0}) {
    SCOPED_TRACE(mask);
    // Directories that already exist keep their mode, so each mask has to start without a store.
    fs::remove_all(objects_);
    const ChildResult child = run_in_child([&] {
      ::umask(mask);
      const std::string a = pattern(100, 1), b = pattern(100, 2);
      publish_object(objects_, id_of(a), a.data(), a.size());
      std::atomic<std::uint64_t> counter{0};
      // The second object goes through a staged file, so both ways of publishing are held to the
      // same modes.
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

TEST_F(ObjectStore, FullDiskFailsTheWriteAndRemovesTheTemporaryFile) {
  const std::string bytes = pattern(64 * 1024);
  const std::string id = id_of(bytes);
  const ChildResult child = run_in_child([&] {
    // A file-size limit stands in for the full disk: the 64 KiB object cannot fit in 4096 bytes,
    // and the write fails with EFBIG, whose text is "File too large".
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
  // With mode 0755 another user can enter the shard but not create a file in it, so the failure
  // comes at opening, before a byte is written.
  fs::create_directories(shard);  // root's, mode 0755
  const ChildResult child = run_in_child([&] {
    drop_privileges();
    publish_object(objects_, id, bytes.data(), bytes.size());
  });
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_TRUE(starts_with(child.message, "Cannot open temp object for write: " + shard.string() + "/"))
      << child.message;
  // The number in the temporary name is not known beforehand, so the text after the last slash is
  // matched by pattern and the directory is compared exactly above.
  EXPECT_TRUE(matches(child.message.substr(child.message.rfind('/') + 1), "rest\\.tmp\\.[0-9]+: Permission denied"))
      << child.message;
  EXPECT_TRUE(fs::is_empty(shard));
}

// A root long enough that the 62-character object name no longer fits in
// PATH_MAX while the shorter temporary name still does: the rename fails
// for real and nothing is at the object path.
fs::path root_for_too_long_object_names(const fs::path& base) {
  // Each turn adds 201 characters, a slash and 200 letters, and the loop ends with a length from
  // 3839 to 4039, provided the base is no longer than that. Names of 200 stay within the usual
  // limit of 255 for one component.
  fs::path dir = base;
  while (dir.string().size() < 4040 - 201) dir /= std::string(200, 'd');
  // Fills up to exactly 4040. An object path is then 4040 + 3 + 1 + 62 = 4106 characters, over the
  // 4096 of PATH_MAX, while "rest.tmp." and its number come to 4053 plus the digits.
  dir /= std::string(4040 - dir.string().size() - 1, 'e');
  return dir;
}

TEST_F(ObjectStore, FailedRenameWithoutObjectReportsTheSystemMessage) {
  const fs::path objects = root_for_too_long_object_names(root_);
  ASSERT_EQ(objects.string().size(), 4040u);
  const std::string bytes = pattern(10);
  const std::string id = id_of(bytes);
  const std::string too_long = "Failed to publish object " + id + ": File name too long";
  expect_runtime_error([&] { publish_object(objects, id, bytes.data(), bytes.size()); }, too_long);
  EXPECT_TRUE(fs::is_empty(objects / id.substr(0, 2)));  // temporary file removed

  // The same failure for a staged file: publish_staged must report it alike and leave no temporary
  // file behind.
  PendingObject temp = staged(objects, bytes);
  const fs::path temp_path = temp.path();
  expect_runtime_error([&] { publish_staged(temp, objects, id, bytes.size()); }, too_long);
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
    // A failed rename involves two paths: the temporary file comes first and the object second. A
    // failed write, checked below, has only the first.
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
      // Errno and paths are checked in the child, because the parent compares only the message. If
      // they are right the original error goes on to the parent; otherwise the error below
      // replaces it and the comparison fails.
      if (e.error() == EFBIG && starts_with(e.path(), shard + "/rest.tmp.") && e.path2().empty()) throw;
    }
    throw std::runtime_error("not an OsError with EFBIG and the temporary file's path");
  });
  EXPECT_EQ(child.message, "Failed writing object " + id_of(big) + ": File too large");
}

TEST_F(ObjectStore, ConcurrentProcessesPublishingTheSameObjects) {
  const auto contents = contents_for_race();
  constexpr int kWriters = 4;
  // The read in a child ends only when no process holds the write end any more. Each child
  // inherits a copy and must close it first, or it would wait for itself and hold back the others
  // too.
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
      // No exception may leave the child's branch, or the child would carry on as a second copy of
      // the test runner. It becomes an exit code instead.
      int code = 0;
      try {
        // Private to this process after the fork, so the counts are not compared; the test judges
        // the store's final contents.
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
  // All writers must have ended before the store is examined, or a temporary file still in use
  // could be found there.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A writer killed by a signal has no exit status, so it fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expect_store_holds_exactly(objects_, contents);
}

}  // namespace
}  // namespace orvane

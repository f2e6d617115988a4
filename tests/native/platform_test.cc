// The operating-system layer through its own interface only, so the same
// cases check the POSIX and the Win32 implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "io/file_io.h"
#include "os/platform.h"
#include "test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Writes `bytes` to a new file; read-only when asked.
void make_file(const fs::path& p, const std::string& bytes, bool read_only = false) {
  // An ASSERT in a void helper returns from the helper only: a failure here is recorded, but the
  // calling test carries on. Read-only is asked for at creation, so the bytes still have to go in
  // through this same handle.
  os::File f = os::create_exclusive(p, read_only);
  ASSERT_TRUE(f.is_open()) << p << ": " << std::strerror(errno);
  ASSERT_TRUE(write_all(f, bytes.data(), bytes.size()));
  ASSERT_TRUE(f.close());
}

// Reads on from the current position in 4096-byte steps until a read gives 0 or less. A read error
// therefore ends the loop as the end of the file does and shows up as missing bytes in the
// caller's comparison; a failed open yields a marker text instead of an empty string, which an
// empty file would give.
std::string read_whole(const fs::path& p) {
  const os::File f = os::open_read(p);
  if (!f.is_open()) return "<cannot open>";
  std::string out;
  char buffer[4096];
  for (;;) {
    const std::int64_t n = f.read_next(buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Gives a test its own directory under the system's temporary one and removes it afterwards, so
// the cases can use fixed names such as "file" or "dir" without meeting each other.
class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static because the fixture object is new for each test: the count has to outlive it.
    // Together with the process id it also keeps test processes running side by side apart.
    static int serial = 0;
    root_ = fs::temp_directory_path() /
            ("orvane-platform-" + std::to_string(os::process_id()) + "-" + std::to_string(serial++));
    os::create_directories(root_);
  }
  void TearDown() override {
    // The error is dropped on purpose of the overload: a directory that cannot be removed does not
    // fail a test that has passed.
    std::error_code ec;
    testing_support::remove_tree(root_, ec);
  }
  fs::path root_;
};

// One row of the table below: `call` gets the fixture's root and `error` is the errno it must
// leave behind.
struct FailureCase {
  const char* name;
  std::function<bool(const fs::path& root)> call;  // false when it failed
  int error;
};

TEST_F(Platform, FailuresLeaveTheErrnoOfTheirCause) {
  make_file(root_ / "file", "x");
  os::create_directories(root_ / "dir");
  const std::vector<FailureCase> cases = {
      {"open a missing file", [](const fs::path& r) { return os::open_read(r / "missing").is_open(); }, ENOENT},
      {"open a directory as input",
       [](const fs::path& r) {
         // Objects local to these calls are destroyed before the loop looks at errno, so closing
         // them must not disturb the value the failure left.
         InputFile in;
         return in.open(r / "dir");
       },
       EISDIR},
      {"create over a file", [](const fs::path& r) { return os::create_exclusive(r / "file", true).is_open(); },
       EEXIST},
      {"create in a missing directory",
       [](const fs::path& r) { return os::create_exclusive(r / "missing" / "f", false).is_open(); }, ENOENT},
      {"rename a missing file", [](const fs::path& r) { return os::rename_replacing(r / "missing", r / "to"); },
       ENOENT},
      {"remove a missing file", [](const fs::path& r) { return os::remove_file(r / "missing"); }, ENOENT},
      {"stat a missing file",
       [](const fs::path& r) {
         os::FileInfo info;
         return os::stat_path(r / "missing", info);
       },
       ENOENT},
      {"walk a missing directory",
       [](const fs::path& r) {
         os::Directory d;
         return d.open(r / "missing");
       },
       ENOENT},
      {"walk a file",
       [](const fs::path& r) {
         os::Directory d;
         return d.open(r / "file");
       },
       ENOTDIR},
      {"walk into a file",
       [](const fs::path& r) {
         os::Directory parent, d;
         // Both steps share one result, but a failure to open the parent would not pass unnoticed:
         // the row also wants ENOTDIR, which belongs to the second step.
         return parent.open(r) && d.open_in(parent, "file");
       },
       ENOTDIR},
  };
  for (const FailureCase& c : cases) {
    // Cleared before the call so that the code left by the previous row cannot satisfy this one;
    // several neighbouring rows expect the same ENOENT.
    errno = 0;
    EXPECT_FALSE(c.call(root_)) << c.name;
    EXPECT_EQ(errno, c.error) << c.name << ": " << std::strerror(errno);
  }
  // Not found, whatever the system calls a path through a file.
  os::FileInfo info;
  EXPECT_FALSE(stat_if_exists(root_ / "file" / "below", info));
  EXPECT_FALSE(stat_if_exists(root_ / "missing" / "below", info));
}

TEST_F(Platform, DirectoriesCannotBeCreatedAtOrBelowAFile) {
  make_file(root_ / "file", "x");
  // Two ways to meet the file: as the last component, where something exists but is no directory,
  // and as a parent in the middle of the path. Both overloads, the one with an error code and the
  // throwing one, must report the same cause.
  for (const fs::path& target : {root_ / "file", root_ / "file" / "below"}) {
    std::error_code ec;
    EXPECT_FALSE(os::create_directories(target, ec)) << target;
    EXPECT_EQ(ec, std::errc::not_a_directory) << target << ": " << ec.message();
    try {
      os::create_directories(target);
      // Reached only when the call above returned normally; without it a missing exception would
      // go unnoticed.
      ADD_FAILURE() << "no error: " << target;
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::not_a_directory) << e.what();
    }
  }
  EXPECT_EQ(read_whole(root_ / "file"), "x");
}

TEST_F(Platform, ReadOnlyFilesAreStillReplacedAndRemoved) {
  // A damaged object is read-only like every object; publishing replaces it.
  make_file(root_ / "object", "damaged", true);
  // Source and target are both read-only here, so neither attribute may stand in the way of the
  // rename.
  make_file(root_ / "temp", "good bytes", true);
  ASSERT_TRUE(os::rename_replacing(root_ / "temp", root_ / "object")) << std::strerror(errno);
  EXPECT_EQ(read_whole(root_ / "object"), "good bytes");
  EXPECT_FALSE(path_exists(root_ / "temp"));

  ASSERT_TRUE(os::remove_file(root_ / "object")) << std::strerror(errno);
  EXPECT_FALSE(path_exists(root_ / "object"));
}

// A read-only object is freshened like any other; a link is freshened
// itself, never the file it names.
TEST_F(Platform, TouchSetsTheEntryItselfToNow) {
  make_file(root_ / "plain", "1", true);
  // With the file written at T, the old time is T - 24 h, and the check below wants more than T -
  // 1 h. The hour of slack absorbs coarse file times while a touch that did nothing still fails.
  const auto old_time = fs::last_write_time(root_ / "plain") - std::chrono::hours(24);
  fs::last_write_time(root_ / "plain", old_time);
  ASSERT_TRUE(os::touch(root_ / "plain")) << std::strerror(errno);
  EXPECT_GT(fs::last_write_time(root_ / "plain"), old_time + std::chrono::hours(23));

  make_file(root_ / "target", "2");
  fs::last_write_time(root_ / "target", old_time);
  std::error_code ec;
  fs::create_symlink(root_ / "target", root_ / "link", ec);
  // Creating a symbolic link can be refused, for example for lack of a privilege on Windows; the
  // link part is then skipped rather than failed.
  if (!ec) {
    ASSERT_TRUE(os::touch(root_ / "link")) << std::strerror(errno);
    EXPECT_EQ(fs::last_write_time(root_ / "target"), old_time);
  }

  EXPECT_FALSE(os::touch(root_ / "missing"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Platform, AFileIsRemovedWhileOpenOrAfterItsClose) {
  // Past 64 MiB the blocks are freed on a thread of their own: the name
  // still goes at once, and the file is closed for the caller either way.
  const std::string chunk(std::size_t{1} << 20, 'x');
  // Empty, small, and just past the 64 MiB mark: the file is built from 1 MiB chunks, so 65 takes
  // as many writes.
  for (const std::uint64_t mib : {0, 1, 65}) {
    for (const bool closed_first : {false, true}) {
      const fs::path p = root_ / ("temp-" + std::to_string(mib) + (closed_first ? "-closed" : "-open"));
      os::File f = os::create_exclusive(p, false);
      ASSERT_TRUE(f.is_open()) << p << ": " << std::strerror(errno);
      for (std::uint64_t i = 0; i < mib; ++i) ASSERT_TRUE(write_all(f, chunk.data(), chunk.size()));
      if (closed_first) ASSERT_TRUE(f.close());
      // With `closed_first` the handle is already closed here, so the name has to go by the path
      // alone.
      os::remove_open_file(f, p);
      EXPECT_FALSE(f.is_open()) << p;
      EXPECT_FALSE(path_exists(p)) << p;
    }
  }
}

TEST_F(Platform, StatTellsSizeKindIdentityAndTime) {
  // 70000 does not fit in 16 bits, and the sizes of the two files differ, so mixed-up or shortened
  // sizes would show.
  make_file(root_ / "a", std::string(70000, 'a'));
  make_file(root_ / "b", "b");
  os::FileInfo a, b, dir;
  ASSERT_TRUE(os::stat_path(root_ / "a", a));
  ASSERT_TRUE(os::stat_path(root_ / "b", b));
  ASSERT_TRUE(os::stat_path(root_, dir));
  EXPECT_EQ(a.size, 70000u);
  EXPECT_TRUE(a.regular);
  EXPECT_FALSE(a.directory);
  EXPECT_FALSE(a.stream);
  EXPECT_TRUE(dir.directory);
  EXPECT_FALSE(dir.regular);
  EXPECT_FALSE(os::same_file(a, b));

  // The open file is the file the path names.
  const os::File f = os::open_read(root_ / "a");
  ASSERT_TRUE(f.is_open());
  os::FileInfo opened;
  ASSERT_TRUE(f.file_info(opened));
  EXPECT_TRUE(os::same_file(a, opened));
  EXPECT_EQ(opened.mtime_ticks, a.mtime_ticks);
  EXPECT_TRUE(f.seekable());

  // Counted from 1601 in 100 ns ticks, as the clock is: a file written just
  // now is within the hour of now (the epochs differ by centuries).
  const std::uint64_t hour = std::uint64_t{3600} * 10000000;
  const std::uint64_t now = os::now_ticks();
  // Both values are unsigned, so the smaller is taken from the larger; a file time slightly ahead
  // of the clock would otherwise wrap to a huge difference.
  EXPECT_LT(a.mtime_ticks > now ? a.mtime_ticks - now : now - a.mtime_ticks, hour);
  // Zero seconds and 100 ns after 1970 is one tick past the distance between the epochs:
  // 11644473600 s times 10000000 ticks, plus 1.
  EXPECT_EQ(os::file_time_ticks(0, 100), std::uint64_t{116444736000000001});
}

TEST_F(Platform, ReadsAtOffsetsAndInSequence) {
  std::string bytes;
  // The pattern repeats after 251 bytes, which divides neither the 100-byte buffer nor the
  // 4096-byte one, so a read from a slightly wrong offset gives different bytes.
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i % 251);
  make_file(root_ / "f", bytes);
  const os::File f = os::open_read(root_ / "f");
  ASSERT_TRUE(f.is_open());
  char buffer[100];
  struct Case {
    std::uint64_t offset;
    std::int64_t expected;
  };
  // A full read, a short one (3000 - 2950 = 50), one exactly at the end, and one far past it with
  // an offset that needs more than 32 bits. The last two give 0, not an error.
  for (const Case c : {Case{0, 100}, Case{2950, 50}, Case{3000, 0}, Case{5000000000ull, 0}}) {
    const std::int64_t n = f.read_at(buffer, sizeof buffer, c.offset);
    ASSERT_EQ(n, c.expected) << c.offset;
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)),
              bytes.substr(static_cast<std::size_t>(std::min<std::uint64_t>(c.offset, bytes.size())),
                           static_cast<std::size_t>(n > 0 ? n : 0)))
        << c.offset;
  }
  EXPECT_EQ(read_whole(root_ / "f"), bytes);
}

TEST_F(Platform, WritesFlushesAndTruncatesAnExistingFile) {
  make_file(root_ / "f", "old and longer content");
  os::File f = os::open_write(root_ / "f");
  ASSERT_TRUE(f.is_open()) << std::strerror(errno);
  // Opening for writing is not relied on to empty the file. Were the old bytes kept, the three new
  // ones would leave "new and longer content".
  ASSERT_TRUE(f.truncate_to_zero());
  ASSERT_TRUE(write_all(f, "new", 3));
  f.start_writeback();
  EXPECT_TRUE(f.flush()) << std::strerror(errno);
  EXPECT_TRUE(f.close());
  EXPECT_EQ(read_whole(root_ / "f"), "new");
}

TEST_F(Platform, DirectoryWalkSeesEveryEntryAndRemovesThroughIt) {
  make_file(root_ / "plain", "1");
  make_file(root_ / "locked", "22", true);
  os::create_directories(root_ / "sub");
  std::error_code ec;
  fs::create_symlink(root_ / "plain", root_ / "link", ec);
  const bool have_link = !ec;

  os::Directory dir;
  ASSERT_TRUE(dir.open(root_));
  std::set<std::string> names;
  std::string name;
  while (dir.next(name)) names.insert(name);
  // `next` returns false both at the end and on an error; errno 0 is what marks a complete walk.
  EXPECT_EQ(errno, 0);
  std::set<std::string> expected = {"plain", "locked", "sub"};
  if (have_link) expected.insert("link");
  // Compared as sets because a directory has no promised order. The entries "." and ".." must not
  // turn up.
  EXPECT_EQ(names, expected);

  os::FileInfo info;
  ASSERT_TRUE(dir.stat_entry("locked", info));
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 2u);
  ASSERT_TRUE(dir.stat_entry("sub", info));
  EXPECT_TRUE(info.directory);
  if (have_link) {
    // A link is not the file it names: the cleaner must not remove through it.
    ASSERT_TRUE(dir.stat_entry("link", info));
    EXPECT_FALSE(info.regular);
    os::Directory through_link;
    // Made only after the walk above, so it is not among the expected names.
    fs::create_symlink(root_ / "sub", root_ / "dirlink", ec);
    if (!ec) {
      EXPECT_FALSE(through_link.open_in(dir, "dirlink"));
      // Systems differ in how they refuse a link where a directory is wanted, so either code is
      // accepted.
      EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
    }
  }
  os::Directory sub;
  EXPECT_TRUE(sub.open_in(dir, "sub"));
  // An empty directory ends at the first call, again with errno 0.
  EXPECT_FALSE(sub.next(name));
  EXPECT_EQ(errno, 0);

  // This entry was created read-only, which must not prevent its removal through the open
  // directory.
  EXPECT_TRUE(dir.remove_entry("locked")) << std::strerror(errno);
  EXPECT_FALSE(path_exists(root_ / "locked"));
  EXPECT_FALSE(dir.remove_entry("locked"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Platform, RenamingWithoutReplacingLeavesAnExistingName) {
  // The contents differ so that the reads below can tell which file sits under which name after
  // the refused rename.
  make_file(root_ / "aside", "1", true);
  make_file(root_ / "there", "22", true);
  os::Directory dir;
  ASSERT_TRUE(dir.open(root_));
  EXPECT_FALSE(dir.rename_entry_no_replace("aside", "there"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_whole(root_ / "aside"), "1");
  EXPECT_EQ(read_whole(root_ / "there"), "22");
  ASSERT_TRUE(dir.rename_entry_no_replace("aside", "back")) << std::strerror(errno);
  EXPECT_FALSE(path_exists(root_ / "aside"));
  EXPECT_EQ(read_whole(root_ / "back"), "1");
  EXPECT_FALSE(dir.rename_entry_no_replace("aside", "again"));
  EXPECT_EQ(errno, ENOENT);
}

// A lock belongs to one open of the file: a second open in this very
// process, as another thread's would be, does not share it.
TEST_F(Platform, ALockIsHeldByOneOpenOfTheFile) {
  os::File owner = os::create_exclusive(root_ / "marker", false);
  ASSERT_TRUE(owner.is_open());
  ASSERT_TRUE(owner.try_lock(true)) << std::strerror(errno);
  {
    // Lives only in this block, so the second open is closed again before the owner unlocks.
    const os::File look = os::open_read(root_ / "marker", false);
    ASSERT_TRUE(look.is_open());
    EXPECT_FALSE(look.try_lock(false));
    EXPECT_EQ(errno, EAGAIN);
  }
  owner.unlock();
  const os::File look = os::open_read(root_ / "marker", false);
  ASSERT_TRUE(look.try_lock(false)) << std::strerror(errno);
  // The conflict the other way round: now the later open holds the lock and the first one is
  // refused, although its file stayed open throughout.
  EXPECT_FALSE(owner.try_lock(true));
  EXPECT_EQ(errno, EAGAIN);
  look.unlock();
  EXPECT_TRUE(owner.try_lock(true)) << std::strerror(errno);
  owner.unlock();
}

TEST_F(Platform, RandomValuesDiffer) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 16; ++i) {
    // Reset each round, so a call that reported success without storing anything would repeat 0
    // and leave the set short of 16.
    std::uint64_t value = 0;
    ASSERT_TRUE(os::random_u64(value)) << std::strerror(errno);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST_F(Platform, Utf8AndLongPathsReachTheirFiles) {
  // Far beyond the 260 characters of a plain Windows path.
  fs::path deep = root_;
  // Eight components of 40 characters and a separator each add 328 characters to the root, enough
  // for the check against 300 below.
  for (int i = 0; i < 8; ++i) deep /= os::from_utf8(std::string(40, static_cast<char>('a' + i)));
  // Covers UTF-8 sequences of two, three and four bytes; the last lies outside the 16-bit range
  // and takes a surrogate pair in UTF-16.
  const std::string name = "\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x93\xa6.bin";  // été 漢字 📦
  os::create_directories(deep);
  make_file(deep / os::from_utf8(name), "bytes");
  EXPECT_GT(os::to_utf8(deep / os::from_utf8(name)).size(), 300u);

  os::Directory dir;
  ASSERT_TRUE(dir.open(deep));
  std::string seen;
  // The directory holds this one file, so the first entry must be it, byte for byte as it was
  // named.
  ASSERT_TRUE(dir.next(seen));
  EXPECT_EQ(seen, name);
  EXPECT_EQ(os::to_utf8(os::from_utf8(name)), name);

  os::FileInfo info;
  ASSERT_TRUE(os::stat_path(deep / os::from_utf8(name), info));
  EXPECT_EQ(info.size, 5u);
  ASSERT_TRUE(os::rename_replacing(deep / os::from_utf8(name), deep / "plain"));
  EXPECT_EQ(read_whole(deep / "plain"), "bytes");
  EXPECT_TRUE(os::remove_file(deep / "plain"));
}

}  // namespace
}  // namespace orvane

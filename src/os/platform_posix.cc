// Linux and macOS. What only some systems have comes from CMake's feature
// checks (ORVANE_HAVE_*), never from guessing by system name.
#include "os/platform.h"

#include "os/cpu_quota.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#ifdef ORVANE_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#ifdef ORVANE_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif

#ifdef ORVANE_HAVE_FSTATFS
#include <sys/vfs.h>
#endif

#ifdef ORVANE_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#ifndef O_CLOEXEC
// Zero adds nothing to the flags it is combined with; open_retrying() tests for it and then sets
// close-on-exec by a second call.
#define O_CLOEXEC 0
#endif

namespace orvane::os {
namespace {

// Gives the time in the same ticks as now_ticks(), so the two can be compared. The field's name
// differs by system; the last branch has whole seconds only, so two writes within one second can
// look the same.
std::uint64_t mtime_of(const struct stat& st) {
#if defined(ORVANE_HAVE_ST_MTIM)
  return file_time_ticks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#elif defined(ORVANE_HAVE_ST_MTIMESPEC)
  return file_time_ticks(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
#else
  return file_time_ticks(st.st_mtime, 0);
#endif
}

// Shared by all the stat calls here, so they describe a file alike. A device such as /dev/null
// sets none of the four flags, and after a call that follows links symlink stays false.
void fill(const struct stat& st, FileInfo& info) {
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ticks = mtime_of(st);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.file_id = static_cast<std::uint64_t>(st.st_ino);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
}

// A signal can end open() with EINTR although nothing is wrong, so the call is repeated; other
// failures return -1 with errno as open() left it. mode counts only with O_CREAT, less the umask:
// 0666 under 022 gives 0644.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && O_CLOEXEC == 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

std::filesystem::path from_utf8(const std::string& text) { return std::filesystem::path(text); }

std::string to_utf8(const std::filesystem::path& path) { return path.native(); }

bool stat_path(const std::filesystem::path& path, FileInfo& info) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  fill(st, info);
  return true;
}

// The handle is given up before close() and a failure is not retried: the system may already have
// given the same number to another open(), and a second close would hit that file.
bool File::close() {
  const int fd = static_cast<int>(handle_);
  handle_ = kNoHandle;
  return ::close(fd) == 0;
}

bool stat_link(const std::filesystem::path& path, FileInfo& info) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  fill(st, info);
  return true;
}

bool File::file_info(FileInfo& info) const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return false;
  fill(st, info);
  return true;
}

File open_read(const std::filesystem::path& path, bool follow_links) {
  // O_NONBLOCK: a FIFO without a writer would hold open() until one comes,
  // deaf to every stop. It changes nothing for regular files.
  return File(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
}

bool File::seekable() const { return ::lseek(static_cast<int>(handle_), 0, SEEK_CUR) >= 0; }

void File::advise_sequential() const {
#ifdef ORVANE_HAVE_POSIX_FADVISE
  (void)::posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

// Returns the bytes read, 0 at the end or -1 with errno. Fewer than `length` is no error: the
// caller goes on at offset plus count. pread leaves the file position alone, the branch without it
// moves it.
std::int64_t File::read_at(void* buffer, std::size_t length, std::uint64_t offset) const {
#ifdef ORVANE_HAVE_PREAD
  return ::pread(static_cast<int>(handle_), buffer, length, static_cast<off_t>(offset));
#else
  // Each file is read by one thread at a time, so seek and read are one step.
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
  return ::read(static_cast<int>(handle_), buffer, length);
#endif
}

std::int64_t File::read_next(void* buffer, std::size_t length) const {
  return ::read(static_cast<int>(handle_), buffer, length);
}

// True means that a read will not block, not that data is there: a hang-up or an error of poll()
// counts too, and the read that follows reports it. A signal looks like a timeout, so the caller
// gets control back early.
bool File::wait_readable(int timeout_ms) const {
  struct pollfd ready = {static_cast<int>(handle_), POLLIN, 0};
  const int n = ::poll(&ready, 1, timeout_ms);
  return n > 0 || (n < 0 && errno != EINTR);
}

// O_EXCL fails with EEXIST if the name is taken, even by a dangling link. Mode 0444 binds later
// opens only: this descriptor can still write the content.
File create_exclusive(const std::filesystem::path& path, bool read_only) {
  return File(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, read_only ? 0444 : 0666));
}

// No O_TRUNC: an existing file keeps its content until truncate_to_zero(), so a lock can be taken
// before anything is lost.
File open_write(const std::filesystem::path& path) {
  return File(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

// The file position does not move. After 100 bytes written and a truncation, the next write still
// lands at offset 100, behind a gap that reads as zeros.
bool File::truncate_to_zero() const { return ::ftruncate(static_cast<int>(handle_), 0) == 0; }

std::int64_t File::write(const void* data, std::size_t length) const {
  return ::write(static_cast<int>(handle_), data, length);
}

bool File::flush() const {
  const int fd = static_cast<int>(handle_);
#if defined(ORVANE_HAVE_FDATASYNC)
  return ::fdatasync(fd) == 0;
#elif defined(ORVANE_HAVE_F_FULLFSYNC)
  // fsync alone leaves the data in the drive's cache there; some file
  // systems refuse the full flush, and then fsync is the most there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
  return ::fsync(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

// Makes names durable: a file created or renamed in `dir` may be missing after a power loss, even
// if its content was flushed, until the directory is synced too.
bool flush_directory(const std::filesystem::path& dir) {
  const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  // EINVAL comes from file systems that cannot sync a directory; nothing more can be done there,
  // so it counts as done.
  const bool done = ::fsync(fd) == 0 || errno == EINVAL;
  const int err = errno;
  ::close(fd);
  errno = err;
  return done;
}

void File::start_writeback() const {
#ifdef ORVANE_HAVE_SYNC_FILE_RANGE
  (void)::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

#ifdef ORVANE_HAVE_FSTATFS
namespace {
bool held_in_memory(const struct statfs& fs) {
  constexpr unsigned long kTmpfs = 0x01021994, kRamfs = 0x858458f6;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == kTmpfs || type == kRamfs;
}
}  // namespace
#endif

bool File::direct_writes_possible() const {
#if defined(ORVANE_HAVE_O_DIRECT) && defined(ORVANE_HAVE_FSTATFS)
  // tmpfs and ramfs copy either way; there the cache is the storage.
  struct statfs fs;
  return ::fstatfs(static_cast<int>(handle_), &fs) == 0 && !held_in_memory(fs);
#else
  return false;
#endif
}

bool in_memory_file_system(const std::filesystem::path& path) {
#ifdef ORVANE_HAVE_FSTATFS
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && held_in_memory(fs);
#else
  static_cast<void>(path);
  return false;
#endif
}

bool shared_file_system(const std::filesystem::path& path) {
#ifdef ORVANE_HAVE_FSTATFS
  // The network and cluster file systems' magic numbers, FUSE's among them:
  // a FUSE file system may serve anything, a remote store included.
  constexpr unsigned long kShared[] = {
      0x6969,      // NFS
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x517B,      // SMB
      0x65735546,  // FUSE
      0x0BD00BD0,  // Lustre
      0x47504653,  // GPFS
      0x00C36400,  // CephFS
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x01021997,  // 9P
      0x7461636F,  // OCFS2
      0x01161970,  // GFS2
      0x73757245,  // Coda
      0x564C,      // NCP
      0x013111A8,  // IBRIX
      0xAAD7AAEA,  // PanFS
      0x19830326,  // BeeGFS
  };
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  // Where f_type is a signed 32-bit number, widening fills the upper half with ones: CIFS would
  // read 0xFFFFFFFFFF534D42. The mask brings back 0xFF534D42, which the table can match.
  const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  for (const unsigned long shared : kShared) {
    if (type == shared) return true;
  }
  return false;
#else
  static_cast<void>(path);
  return false;
#endif
}

bool File::set_direct_writes(bool on) const {
#if defined(ORVANE_HAVE_O_DIRECT) && defined(ORVANE_HAVE_FSTATFS)
  const int fd = static_cast<int>(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if (on && !direct_writes_possible()) return false;
  // F_SETFL replaces the status flags as a set, so the new one is built from the current one;
  // O_APPEND or O_NONBLOCK would be lost otherwise.
  return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
#else
  static_cast<void>(on);
  return false;
#endif
}

bool File::set_times_to_now() const { return ::futimens(static_cast<int>(handle_), nullptr) == 0; }

// Does not wait: false with EAGAIN means that someone else holds the lock, another errno that
// locking itself failed. unlock() must use the same mechanism, hence the same #ifdef in both.
bool File::try_lock(bool exclusive) const {
  const int fd = static_cast<int>(handle_);
  // Zeroed start and length cover the whole file however far it grows, and F_OFD_SETLK demands a
  // zero l_pid. With it an exclusive lock needs a descriptor open for writing and a shared one a
  // descriptor open for reading, or the call fails with EBADF.
  struct flock lock{};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  // Held by the open file description, which a thread of this process
  // opening the file again does not share.
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EACCES) errno = EAGAIN;
  return false;
#else
  static_cast<void>(lock);
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) errno = EAGAIN;
  return false;
#endif
}

void File::unlock() const {
  const int fd = static_cast<int>(handle_);
#ifdef F_OFD_SETLK
  struct flock lock{};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_OFD_SETLK, &lock);
#else
  (void)::flock(fd, LOCK_UN);
#endif
}

bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

// The name goes first, while the blocks are freed only with the last descriptor. For a large file
// that can take long, so from 64 MiB (67108864 bytes) on a detached thread does the closing and
// the caller need not wait.
void remove_open_file(File& file, const std::filesystem::path& path) {
  constexpr std::uint64_t kLarge = std::uint64_t{64} << 20;
  FileInfo info;
  const bool large = file.is_open() && file.file_info(info) && info.size >= kLarge;
  ::unlink(path.c_str());
  if (large) {
    try {
      std::thread([held = std::move(file)]() mutable { held.discard(); }).detach();
    } catch (const std::system_error&) {
      // No thread: the lambda closed it here.
    }
    return;
  }
  file.discard();
}

bool touch(const std::filesystem::path& path) {
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

void create_directories(const std::filesystem::path& path) { std::filesystem::create_directories(path); }

bool create_directories(const std::filesystem::path& path, std::error_code& ec) {
  return std::filesystem::create_directories(path, ec);
}

struct Directory::State {
  DIR* dir = nullptr;
};

Directory::Directory() : state_(std::make_unique<State>()) {}

Directory::~Directory() {
  if (state_->dir != nullptr) ::closedir(state_->dir);
}

namespace {

// Takes over `fd`: on success the stream owns it and closedir() closes it, on failure it is closed
// here with errno kept. A negative `fd` gives null, so callers pass the result of open unchecked.
DIR* adopt(int fd) {
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return dir;
}

}  // namespace

bool Directory::open(const std::filesystem::path& path) {
  state_->dir = adopt(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return state_->dir != nullptr;
}

// The name is looked up from the parent's descriptor, not by a full path, so renaming a directory
// higher up cannot lead the walk elsewhere; O_NOFOLLOW refuses a link in the directory's place.
// `parent` must be open.
bool Directory::open_in(Directory& parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(::dirfd(parent.state_->dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  state_->dir = adopt(fd);
  return state_->dir != nullptr;
}

bool Directory::next(std::string& name) {
  for (;;) {
    // readdir() returns null both at the end and on failure, and leaves errno alone at the end.
    // Zeroing it before each call lets the caller tell them apart after false: 0 is the end.
    errno = 0;
    const struct dirent* entry = ::readdir(state_->dir);
    if (entry == nullptr) return false;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      name = entry->d_name;
      return true;
    }
  }
}

bool Directory::stat_entry(const std::string& name, FileInfo& info) {
  struct stat st;
  if (::fstatat(::dirfd(state_->dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  fill(st, info);
  return true;
}

bool Directory::rename_entry(const std::string& from, const std::string& to) {
  const int fd = ::dirfd(state_->dir);
  return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0;
}

bool Directory::rename_entry_no_replace(const std::string& from, const std::string& to) {
  const int fd = ::dirfd(state_->dir);
  // A second name first: linking fails where `to` exists, in one step.
  if (::linkat(fd, from.c_str(), fd, to.c_str(), 0) == 0) {
    (void)::unlinkat(fd, from.c_str(), 0);
    return true;
  }
  // These two are final: `to` is taken or `from` is missing. The remaining errors, EPERM for one,
  // only say that linking did not work.
  if (errno == EEXIST || errno == ENOENT) return false;
  // No hard links here (or not for this file's owner): look, then rename.
  struct stat st;
  if (::fstatat(fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  // Only ENOENT shows the name to be free; after another failure `to` may exist, and renameat()
  // would replace it silently.
  if (errno != ENOENT) return false;
  return ::renameat(fd, from.c_str(), fd, to.c_str()) == 0;
}

bool Directory::remove_entry(const std::string& name) { return ::unlinkat(::dirfd(state_->dir), name.c_str(), 0) == 0; }

std::uint64_t now_ticks() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return file_time_ticks(ts.tv_sec, ts.tv_nsec);
}

int errno_of(const std::error_code& ec) { return ec.value(); }

std::string error_text(int error) { return std::generic_category().message(error); }

std::int64_t process_id() { return static_cast<std::int64_t>(::getpid()); }

// Reads until all eight bytes are there, since a read may be short or interrupted. On false
// `value` may be partly filled; an early end sets no errno, so EIO is put in.
bool random_u64(std::uint64_t& value) {
  const int fd = open_retrying("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* to = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, to + got, sizeof value - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      if (n == 0) errno = EIO;
      const int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool at_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) {
  return ::pthread_atfork(prepare, in_parent, in_child) == 0;
}

namespace {

// A small file whole, such as those of /proc and /sys, which report no size.
bool read_small_file(const char* path, std::string& text) {
  const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  bool ok = true;
  // A size of 0 is no guide, so reading goes on until read() gives 0. The bound stops endless
  // files: with full reads of 4096 bytes it ends after 256 rounds at 1 MiB, and the text so far
  // counts as success.
  while (text.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

std::uint32_t affinity_cpu_count() {
#ifdef ORVANE_HAVE_SCHED_GETAFFINITY
  // The kernel's mask may be wider than cpu_set_t on machines with very many CPUs.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return static_cast<std::uint32_t>(count);
    }
    CPU_FREE(set);
    // EINVAL means that the mask was too small, so the next turn doubles it. Other errors do not
    // depend on the size and lead to the fallback, which may itself return 0 for unknown.
    if (errno != EINVAL) break;
  }
#endif
  return static_cast<std::uint32_t>(std::thread::hardware_concurrency());
}

// The tightest quota from the process's cgroup up to its controller's
// mount: a limit set on a parent binds every cgroup below it. 0 for none.
std::uint32_t cgroup_quota_cpus() {
  std::string cgroup, mountinfo;
  if (!read_small_file("/proc/self/cgroup", cgroup) || !read_small_file("/proc/self/mountinfo", mountinfo)) return 0;
  CgroupCpuDir dir;
  if (!find_cgroup_cpu_dir(cgroup, mountinfo, dir)) return 0;
  std::uint32_t tightest = 0;
  std::string path = dir.path;
  for (;;) {
    std::uint32_t cpus = 0;
    std::string a, b;
    // v2 keeps quota and period in one file, v1 in two. What cannot be read leaves 0, no limit at
    // this level, and the walk goes on upwards.
    if (dir.v2) {
      if (read_small_file((path + "/cpu.max").c_str(), a)) cpus = cpus_of_cpu_max(a);
    } else if (read_small_file((path + "/cpu.cfs_quota_us").c_str(), a) &&
               read_small_file((path + "/cpu.cfs_period_us").c_str(), b)) {
      cpus = cpus_of_cfs_quota(a, b);
    }
    if (cpus != 0 && (tightest == 0 || cpus < tightest)) tightest = cpus;
    // The mount itself is the last level read. With mount /sys/fs/cgroup (14 characters) and path
    // /sys/fs/cgroup/a/b, the turns read a/b, a and the mount, where this test returns. Quotas of
    // 4, 2 and none give 2.
    if (path.size() <= dir.mount.size()) return tightest;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash < dir.mount.size()) return tightest;
    path.resize(slash);
  }
}

}  // namespace

std::uint32_t usable_cpu_count() {
  const std::uint32_t allowed = affinity_cpu_count();
  const std::uint32_t quota = cgroup_quota_cpus();
  // Zero is no number to compare: 8 allowed and a quota of 2 give 2, 8 and no quota give 8, an
  // unknown count and a quota of 3 give 3.
  return quota != 0 && (allowed == 0 || quota < allowed) ? quota : allowed;
}

void trim_heap() {
#ifdef ORVANE_HAVE_MALLOC_TRIM
  ::malloc_trim(0);
#endif
}

// ---- mappings

void Mapping::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// Writes go to private copies of the pages and do not reach the file, and the mapping outlives the
// file's descriptor. `size` must not reach past the file's last page: touching memory there raises
// SIGBUS.
Mapping map_copy_on_write(const File& file, std::uint64_t size) {
  if (size == 0 || !fits_address_space(size)) return Mapping();
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE,
                    static_cast<int>(file.handle_), 0);
  if (at == MAP_FAILED) return Mapping();
  return Mapping(static_cast<std::uint8_t*>(at), static_cast<std::size_t>(size), true);
}

Mapping map_anonymous(std::uint64_t size) {
  // mmap refuses a length of 0, and a size beyond the address space would lose its upper bits in
  // the cast to size_t.
  if (size == 0 || !fits_address_space(size)) return Mapping();
  void* at =
      ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return Mapping();
  return Mapping(static_cast<std::uint8_t*>(at), static_cast<std::size_t>(size), false);
}

namespace {
constexpr std::uint64_t kHugePage = 2 * 1024 * 1024;
}  // namespace

// Linux's /proc/buddyinfo lists free blocks per zone and order.
bool huge_pages_free(std::uint64_t size) {
  const int fd = ::open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  std::size_t length = 0;
  for (ssize_t n; length < sizeof text - 1 && (n = ::read(fd, text + length, sizeof text - 1 - length)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text[length] = '\0';
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // The smallest order whose blocks hold a huge page: with 4 KiB pages 4096 << 9 is 2 MiB, so 9;
  // with 64 KiB pages it is 5.
  unsigned huge_order = 0;
  while ((page << huge_order) < kHugePage) ++huge_order;
  // "Node 0, zone   Normal   4032   7344 ...": counts from order 0 up.
  std::uint64_t free = 0;
  for (char* line = text; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    char* at = std::strstr(line, "zone");
    if (at != nullptr) {
      at += 4;
      while (*at == ' ') ++at;
      while (*at != ' ' && *at != '\0') ++at;  // the zone's name
      for (unsigned order = 0; *at != '\0'; ++order) {
        char* next = nullptr;
        const std::uint64_t blocks = std::strtoull(at, &next, 10);
        if (next == at) break;
        // A block of order n is 2^n pages. With 4 KiB pages, 3 blocks of order 9 and 2 of order 10
        // add 6 and 8 MiB, 14 in all; smaller blocks cannot hold a huge page.
        if (order >= huge_order) free += blocks * (page << order);
        at = next;
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return free >= size;
}

void advise_huge_pages(std::uint8_t* at, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size >= kHugePage) (void)::madvise(at, size, MADV_HUGEPAGE);
#else
  (void)at;
  (void)size;
#endif
}

void prefault(std::uint8_t* at, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  if (size == 0) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise() wants a start on a page boundary. With 4096-byte pages, address 0x5010 and size
  // 0x100 become 0x5000 and length 0x110. The content stays: the kernel only makes the pages
  // present and writable.
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
  const std::uintptr_t until = reinterpret_cast<std::uintptr_t>(at) + size;
  // Older kernels refuse the advice (EINVAL): the writes fault the pages in then.
  (void)::madvise(reinterpret_cast<void*>(from), until - from, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)size;
#endif
}

}  // namespace orvane::os

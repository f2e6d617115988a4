#include "store/object_store.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/platform.h"

#ifndef ORVANE_DURABLE_PUBLISH
#define ORVANE_DURABLE_PUBLISH 1
#endif

namespace orvane {
namespace {

// A store cleaner may remove an empty shard directory between its creation
// and our use of it; that many tries, then the failure stands.
constexpr int kShardAttempts = 5;

std::atomic<PublishObserver> publish_observer{nullptr};

void observe(PublishStep step, const std::filesystem::path& from, const std::filesystem::path& to = {}) {
  if (PublishObserver o = publish_observer.load(std::memory_order_acquire)) o(step, from, to);
}

// 0 or the errno of the failure. A file system that cannot flush a directory
// (EINVAL) has nothing to flush, and neither has a directory that is gone: a
// store's collector removes shard directories it has emptied.
int flush_directory(const std::filesystem::path& dir) {
#if ORVANE_DURABLE_PUBLISH
  if (!os::flush_directory(dir)) return errno == ENOENT ? 0 : errno;
  observe(PublishStep::kDirectoryFlushed, dir);
  return 0;
#else
  (void)dir;
  return 0;
#endif
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// For the check after a failed rename: any doubt counts as absent, so the
// caller gets the rename's own error rather than a later one.
bool object_present_quietly(const std::filesystem::path& p, std::uint64_t size) {
  try {
    return object_present(p, size);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

bool entry_exists_quietly(const std::filesystem::path& p) {
  os::FileInfo info;
  return os::stat_path(p, info);
}

void remove_quietly(const std::filesystem::path& p) { os::remove_file(p); }

// Renames temp onto final. On failure removes temp and tells whether another
// writer's object is there now; otherwise throws with the system message.
bool rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& final_path,
                       const std::string& id, std::uint64_t size) {
  for (int attempt = 1;; ++attempt) {
    if (os::rename_replacing(temp, final_path)) {
      observe(PublishStep::kRenamed, temp, final_path);
      return true;
    }
    const int err = errno;
    // The temporary file still there means the shard directory went away.
    if (err == ENOENT && attempt < kShardAttempts && entry_exists_quietly(temp)) {
      std::error_code ec;
      os::create_directories(final_path.parent_path(), ec);
      if (!ec) continue;
    }
    remove_quietly(temp);
    if (object_present_quietly(final_path, size)) return false;
    throw_os_error("Failed to publish object " + id, err, os::to_utf8(temp), os::to_utf8(final_path));
  }
}

// Puts a flushed and closed temporary file in place; the temporary file is
// gone afterwards in every outcome.
bool install_temp(const std::filesystem::path& temp, const std::filesystem::path& final_path, const std::string& id,
             std::uint64_t size) {
  try {
    os::create_directories(final_path.parent_path());
  } catch (...) {
    remove_quietly(temp);
    throw;
  }
  return rename_into_place(temp, final_path, id, size);
}

}  // namespace

std::filesystem::path object_path(const std::filesystem::path& objects_dir, const std::string& id) {
  return objects_dir / id.substr(0, 2) / id.substr(2);
}

bool object_present(const std::filesystem::path& final_path, std::uint64_t size) {
  os::FileInfo info;
  if (!stat_if_exists(final_path, info)) return false;
  return !info.regular || info.size == size;
}

TempFile create_temp_file(const std::filesystem::path& dir, const std::string& prefix,
                          std::atomic<std::uint64_t>* counter) {
  static std::atomic<std::uint64_t> collisions{0};
  TempFile temp;
  for (bool first = true;; first = false) {
    // The clock alone can repeat across threads and processes; O_EXCL is
    // what makes the file ours, the suffix only picks a fresh name.
    std::string name = prefix + std::to_string(steady_ns());
    if (counter != nullptr) {
      name += "." + std::to_string(counter->fetch_add(1));
    } else if (!first) {
      name += "." + std::to_string(collisions.fetch_add(1));
    }
    temp.path = dir / name;
    // Read-only from birth: a write through a hard link or a careless open
    // must not change a stored object.
    temp.out = OutputFile(os::create_exclusive(temp.path, true));
    if (temp.out.is_open() || errno != EEXIST) return temp;
  }
}

PendingObject::PendingObject(const std::filesystem::path& dir, const std::string& prefix,
                             std::atomic<std::uint64_t>* counter) {
  TempFile created = create_temp_file(dir, prefix, counter);
  open_error_ = created.out.is_open() ? 0 : errno;
  path_ = std::move(created.path);
  out_ = std::move(created.out);
}

PendingObject::PendingObject(PendingObject&& other) noexcept
    : out_(std::move(other.out_)),
      path_(std::move(other.path_)),
      open_error_(other.open_error_),
      flushed_(std::exchange(other.flushed_, false)) {
  other.path_.clear();
}

PendingObject& PendingObject::operator=(PendingObject&& other) noexcept {
  if (this != &other) {
    discard();
    out_ = std::move(other.out_);
    path_ = std::exchange(other.path_, {});
    open_error_ = other.open_error_;
    flushed_ = std::exchange(other.flushed_, false);
  }
  return *this;
}

void PendingObject::start_writeback() {
  // Only a hint: the flush before the rename still decides.
  if (ORVANE_DURABLE_PUBLISH && out_.is_open()) out_.file().start_writeback();
}

void PendingObject::discard() {
  // A name whose creation failed is not ours to remove.
  if (out_.is_open() || flushed_) {
    out_.discard();
    remove_quietly(path_);
    flushed_ = false;
  }
}

bool PendingObject::publish(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
                            const std::string& flush_failure) {
  if (object_present(object_path(objects_dir, id), size)) {
    discard();
    return false;
  }
  return commit(objects_dir, id, size, flush_failure);
}

void PendingObject::flush_to_storage(const std::filesystem::path& final_path, const std::string& flush_failure) {
  // Never rename before the bytes are on stable storage: a power loss after
  // the rename could leave a short object.
  if (!out_.sync_and_close(ORVANE_DURABLE_PUBLISH)) {
    const int err = errno;
    remove_quietly(path_);
    throw_os_error(flush_failure, err, os::to_utf8(path_));
  }
  flushed_ = true;
  observe(PublishStep::kFlushed, path_, final_path);
}

bool PendingObject::commit(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
                           const std::string& flush_failure) {
  const std::filesystem::path final_path = object_path(objects_dir, id);
  flush_to_storage(final_path, flush_failure);
  flushed_ = false;
  return install_temp(path_, final_path, id, size);
}

bool PendingObject::flush(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size,
                          const std::string& flush_failure) {
  const std::filesystem::path final_path = object_path(objects_dir, id);
  if (object_present(final_path, size)) {
    discard();
    return false;
  }
  flush_to_storage(final_path, flush_failure);
  return true;
}

bool PendingObject::install(const std::filesystem::path& objects_dir, const std::string& id, std::uint64_t size) {
  const std::filesystem::path final_path = object_path(objects_dir, id);
  // Another copy of this call may have gone first.
  if (object_present(final_path, size)) {
    discard();
    return false;
  }
  flushed_ = false;
  return install_temp(path_, final_path, id, size);
}

PendingObject object_temp_file(const std::filesystem::path& objects_dir, const std::string& id) {
  const std::filesystem::path dir = object_path(objects_dir, id).parent_path();
  PendingObject temp;
  for (int attempt = 1;; ++attempt) {
    os::create_directories(dir);
    temp = PendingObject(dir, kObjectTempPrefix);
    if (temp.is_open() || temp.open_error() != ENOENT || attempt == kShardAttempts) break;
  }
  if (!temp.is_open()) {
    const std::string path_text = os::to_utf8(temp.path());
    throw_os_error("Cannot open temp object for write: " + path_text, temp.open_error(), path_text);
  }
  return temp;
}

bool publish_object(const std::filesystem::path& objects_dir, const std::string& id, const void* data,
                    std::size_t size) {
  if (object_present(object_path(objects_dir, id), size)) return false;
  PendingObject temp = object_temp_file(objects_dir, id);
  const std::string failure = "Failed writing object " + id;
  if (size > 0 && !temp.write(data, size)) {
    const int err = errno;
    throw_os_error(failure, err, os::to_utf8(temp.path()));
  }
  return temp.commit(objects_dir, id, size, failure);
}

void observe_publishing(PublishObserver observer) { publish_observer.store(observer, std::memory_order_release); }

void DirectoryFlushes::add_object(const std::filesystem::path& objects_dir, const std::string& id) {
  dirs_.insert(object_path(objects_dir, id).parent_path());
  dirs_.insert(objects_dir);
}

void DirectoryFlushes::flush(unsigned threads) {
  // Deepest first: a shard directory's own name is in the root.
  const std::vector<std::filesystem::path> dirs(dirs_.rbegin(), dirs_.rend());
  dirs_.clear();
  std::vector<int> errors(dirs.size(), 0);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < dirs.size();) errors[i] = flush_directory(dirs[i]);
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 1; t < threads && t < dirs.size(); ++t) helpers.emplace_back(run);
  } catch (const std::system_error&) {
    // Fewer threads only make it slower.
  }
  run();
  for (std::thread& t : helpers) t.join();
  int first_err = 0;
  std::filesystem::path first_dir;
  for (std::size_t i = 0; i < dirs.size() && first_err == 0; ++i) {
    first_err = errors[i];
    first_dir = dirs[i];
  }
  if (first_err != 0) {
    const std::string dir_text = os::to_utf8(first_dir);
    throw_os_error("Failed to flush directory " + dir_text, first_err, dir_text);
  }
}

void DirectoryFlushes::flush_quietly(unsigned threads) noexcept {
  try {
    flush(threads);
  } catch (...) {
  }
}

void add_part(StagingResult& result, StagedPart part) {
  if (part.written) result.bytes_written += part.size;
  result.parts.push_back(std::move(part));
}

}  // namespace orvane

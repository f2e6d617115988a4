#include "store/pending_file.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/os_error.h"
#include "os/platform.h"

#ifndef ORVANE_DURABLE_PUBLISH
#define ORVANE_DURABLE_PUBLISH 1
#endif

namespace orvane {
namespace {

std::atomic<PublishObserver> publish_observer{nullptr};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 0 or the errno of the failure. A file system that cannot flush a directory
// (EINVAL) has nothing to flush, and neither has a directory that is gone: a
// store's collector removes shard directories it has emptied.
int flush_directory(const std::filesystem::path& dir) {
  if (!durable_publishing()) return 0;
  if (!os::flush_directory(dir)) return errno == ENOENT ? 0 : errno;
  observe(PublishStep::kDirectoryFlushed, dir);
  return 0;
}

}  // namespace

void observe_publishing(PublishObserver observer) { publish_observer.store(observer, std::memory_order_release); }

void observe(PublishStep step, const std::filesystem::path& from, const std::filesystem::path& to) {
  if (PublishObserver o = publish_observer.load(std::memory_order_acquire)) o(step, from, to);
}

bool durable_publishing() { return ORVANE_DURABLE_PUBLISH != 0; }

TempFile create_temp_file(const std::filesystem::path& dir, const std::string& prefix,
                          std::atomic<std::uint64_t>* counter, bool read_only) {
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
    // An object is read-only from birth: a write through a hard link or a
    // careless open must not change it.
    temp.out = OutputFile(os::create_exclusive(temp.path, read_only));
    if (temp.out.is_open() || errno != EEXIST) return temp;
  }
}

PendingFile::PendingFile(const std::filesystem::path& dir, const std::string& prefix,
                         std::atomic<std::uint64_t>* counter, bool read_only) {
  TempFile created = create_temp_file(dir, prefix, counter, read_only);
  open_error_ = created.out.is_open() ? 0 : errno;
  path_ = std::move(created.path);
  out_ = std::move(created.out);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : out_(std::move(other.out_)),
      path_(std::exchange(other.path_, {})),
      open_error_(other.open_error_),
      durable_(std::exchange(other.durable_, false)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    out_ = std::move(other.out_);
    path_ = std::exchange(other.path_, {});
    open_error_ = other.open_error_;
    durable_ = std::exchange(other.durable_, false);
  }
  return *this;
}

void PendingFile::start_writeback() {
  // Only a hint: the flush before the rename still decides.
  if (durable_publishing() && out_.is_open()) out_.file().start_writeback();
}

void PendingFile::make_durable(const std::filesystem::path& destination, const std::string& failure) {
  // Never rename before the bytes are on stable storage: a power loss after
  // the rename could leave a short file under the name.
  if (!out_.sync_and_close(durable_publishing())) {
    const int err = errno;
    os::remove_file(path_);
    throw_os_error(failure, err, os::to_utf8(path_));
  }
  durable_ = true;
  observe(PublishStep::kFlushed, path_, destination);
}

void PendingFile::make_durable_polled(const std::filesystem::path& destination, const std::string& failure,
                                      const std::function<void()>& poll) {
  struct Flush {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool ok = false;
    int error = 0;
    bool abandoned = false;
    OutputFile out;
    std::filesystem::path path;
  };
  const auto flush = std::make_shared<Flush>();
  flush->out = std::move(out_);
  flush->path = path_;
  std::thread flusher;
  try {
    flusher = std::thread([flush] {
      const bool ok = !durable_publishing() || flush->out.file().flush();
      const int err = errno;
      std::lock_guard<std::mutex> lock(flush->mutex);
      flush->done = true;
      flush->ok = ok;
      flush->error = err;
      if (flush->abandoned) {
        flush->out.discard();
        // Where an open file's name cannot go, it goes once closed.
        os::remove_file(flush->path);
      }
      flush->ended.notify_all();
    });
  } catch (const std::system_error&) {
    out_ = std::move(flush->out);  // no thread: flushed here, unanswered
    make_durable(destination, failure);
    return;
  }
  std::unique_lock<std::mutex> lock(flush->mutex);
  while (!flush->ended.wait_for(lock, std::chrono::milliseconds(10), [&] { return flush->done; })) {
    lock.unlock();
    try {
      poll();
    } catch (...) {
      lock.lock();
      if (flush->done) {
        out_ = std::move(flush->out);
        lock.unlock();
        flusher.join();
        durable_ = true;  // discard() takes it, its blocks freed off this thread
        discard();
      } else {
        flush->abandoned = !os::remove_file(path_);
        lock.unlock();
        flusher.detach();
      }
      throw;
    }
    lock.lock();
  }
  lock.unlock();
  flusher.join();
  // Kept open until the rename: dropping a large file then frees its blocks
  // off the calling thread.
  out_ = std::move(flush->out);
  durable_ = true;
  if (!flush->ok) {
    const int err = flush->error;
    discard();
    throw_os_error(failure, err, os::to_utf8(path_));
  }
  observe(PublishStep::kFlushed, path_, destination);
}

void PendingFile::replace(const std::filesystem::path& destination, const std::string& failure) {
  // Closed first: a file open here cannot be renamed on every system.
  if (out_.is_open() && !out_.close()) {
    const int err = errno;
    discard();
    throw_os_error(failure, err, os::to_utf8(path_), os::to_utf8(destination));
  }
  if (!os::rename_replacing(path_, destination)) {
    const int err = errno;
    discard();
    throw_os_error(failure, err, os::to_utf8(path_), os::to_utf8(destination));
  }
  durable_ = false;
  observe(PublishStep::kRenamed, path_, destination);
}

void PendingFile::discard() {
  // A name whose creation failed is not ours to remove.
  if (out_.is_open() || durable_) {
    out_.remove(path_);
    durable_ = false;
  }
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
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (errors[i] != 0) {
      const std::string dir_text = os::to_utf8(dirs[i]);
      throw_os_error("Failed to flush directory " + dir_text, errors[i], dir_text);
    }
  }
}

void DirectoryFlushes::flush_quietly(unsigned threads) noexcept {
  try {
    flush(threads);
  } catch (...) {
  }
}

}  // namespace orvane

#include "store/object_writer.h"

#include <cerrno>
#include <utility>

#include "os/os_error.h"
#include "os/platform.h"

namespace orvane {
namespace {

// Without flushers: written objects whose flush may still be under way;
// they hold no block.
constexpr std::size_t kMaxWaiting = 4;
// With flushers: the objects handed to them and not yet published, in number
// and in bytes, so that open files and dirty page cache stay bounded. One
// object of any size may always wait.
constexpr std::size_t kMaxQueued = 64;
constexpr std::uint64_t kMaxUnflushedBytes = 256 << 20;
// Of those, the bytes still in read blocks, waiting for a flusher to write
// them: the process's own memory. One part of any size may always wait.
constexpr std::uint64_t kMaxUnwrittenBytes = 64 << 20;

}  // namespace

struct ObjectWriter::Entry {
  FinishedObject object;
  State state = State::kWaiting;
  std::exception_ptr failure;  // kFailed
  std::uint64_t bytes = 0;     // counted against the flushers' limits
};

ObjectWriter::ObjectWriter(std::filesystem::path objects_dir, unsigned flushers, CallProgress progress,
                           StagingResult& result)
    : objects_dir_(std::move(objects_dir)), flushers_(flushers), progress_(std::move(progress)), result_(result) {
  try {
    for (unsigned i = 0; i < flushers_; ++i) threads_.emplace_back([this] { flush_work(); });
  } catch (...) {
    stop_flushers(false);
    throw;
  }
}

ObjectWriter::~ObjectWriter() {
  if (!threads_.empty()) stop_flushers(false);
}

void ObjectWriter::write(FinishedObject& object, DirectWriter& writer, bool direct) {
  if (object_present(object_path(objects_dir_, object.part.hash), object.part.size)) return;
  PendingObject temp = object_temp_file(objects_dir_, object.part.hash);
  writer.begin(temp.file(), direct);
  bool ok = true;
  for (const Span& s : object.spans.spans()) {
    if (!(ok = writer.write(s.data(), s.size()))) break;
  }
  if (!ok || !writer.finish()) {
    const int err = errno;
    throw OsError(with_reason(object.failure, err), err, os::to_utf8(temp.path()));
  }
  object.file = std::move(temp);
}

ObjectWriter::State ObjectWriter::flush(FinishedObject& object) {
  if (!object.file.is_open()) return State::kPresent;
  return object.file.flush(objects_dir_, object.part.hash, object.part.size, object.failure) ? State::kFlushed
                                                                                             : State::kPresent;
}

void ObjectWriter::install(FinishedObject& object, State state) {
  if (state == State::kFlushed) {
    object.part.written = object.file.install(objects_dir_, object.part.hash, object.part.size);
    if (object.part.written) add_object_directories(directories_, objects_dir_, object.part.hash);
  }
  add_part(result_, std::move(object.part));
}

void ObjectWriter::submit(FinishedObject object) {
  if (flushers_ == 0) {
    if (object.unwritten) {
      if (!writer_) writer_.emplace();
      write(object, *writer_, false);
      object.spans.release();
      object.unwritten = false;
    }
    object.file.start_writeback();
    waiting_.push_back(std::move(object));
    retire(kMaxWaiting);
    return;
  }
  Entry entry;
  const bool to_store = object.file.is_open() || object.unwritten;
  entry.bytes = to_store ? object.part.size : 0;
  entry.state = to_store ? State::kWaiting : State::kPresent;
  const std::uint64_t unwritten = object.unwritten ? entry.bytes : 0;
  entry.object = std::move(object);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return failed_ || unflushed_ == 0 ||
             (unflushed_ < kMaxQueued && unflushed_bytes_ + entry.bytes <= kMaxUnflushedBytes &&
              (unwritten_bytes_ == 0 || unwritten_bytes_ + unwritten <= kMaxUnwrittenBytes));
    });
    if (!failed_) {
      ++unflushed_;
      unflushed_bytes_ += entry.bytes;
      unwritten_bytes_ += unwritten;
      queue_.push_back(std::move(entry));
      changed_.notify_all();
      return;
    }
  }
  check();
}

void ObjectWriter::retire(std::size_t keep) {
  while (waiting_.size() > keep || (!waiting_.empty() && !waiting_.front().file.is_open())) {
    FinishedObject object = std::move(waiting_.front());
    waiting_.pop_front();
    try {
      install(object, flush(object));
    } catch (...) {
      waiting_.clear();  // the objects after a failed one are not published
      throw;
    }
  }
}

void ObjectWriter::publish_waiting() { retire(0); }

void ObjectWriter::wait_idle() {
  if (flushers_ == 0) {
    retire(0);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || unflushed_ == 0; });
  }
  check();
}

void ObjectWriter::check() {
  if (failed_) std::rethrow_exception(failure_);
}

void ObjectWriter::finish() {
  if (flushers_ > 0) {
    if (std::exception_ptr failure = stop_flushers(true)) std::rethrow_exception(failure);
    return;
  }
  try {
    retire(0);
  } catch (...) {
    directories_.flush_quietly();
    throw;
  }
  directories_.flush();
}

std::exception_ptr ObjectWriter::settle(std::exception_ptr failure) {
  if (flushers_ > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || unflushed_ == 0; });
    return failed_ ? failure_ : failure;
  }
  try {
    retire(0);
  } catch (...) {
    return std::current_exception();
  }
  return failure;
}

void ObjectWriter::abandon() noexcept {
  if (flushers_ > 0) {
    stop_flushers(false);
    return;
  }
  waiting_.clear();
  directories_.flush_quietly();
}

ObjectWriter::State ObjectWriter::write_and_flush(Entry& entry, DirectWriter& writer) {
  FinishedObject& object = entry.object;
  if (object.unwritten) {
    std::exception_ptr failure;
    try {
      write(object, writer, true);
    } catch (...) {
      failure = std::current_exception();
    }
    object.spans.release();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unwritten_bytes_ -= entry.bytes;
      changed_.notify_all();
    }
    if (failure) std::rethrow_exception(failure);
  }
  return flush(object);
}

void ObjectWriter::flush_work() {
  std::optional<DirectWriter> writer;  // this thread's, made at its first object
  std::unique_lock<std::mutex> lock(mutex_);
  while (!dropping_ && !failed_) {
    if (!renaming_ && !queue_.empty() && queue_.front().state != State::kWaiting &&
        queue_.front().state != State::kFlushing) {
      // The oldest is flushed: its turn to be renamed, in file order.
      renaming_ = true;
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      if (next_flush_ > 0) --next_flush_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        // Nothing the caller has given up on is published any more; the
        // caller may be idle, waiting for these threads.
        if (progress_.stopped()) throw CallStopped();
        if (entry.state == State::kFailed) std::rethrow_exception(entry.failure);
        install(entry.object, entry.state);
      } catch (...) {
        failure = std::current_exception();
      }
      entry.object.file.discard();
      lock.lock();
      renaming_ = false;
      --unflushed_;
      unflushed_bytes_ -= entry.bytes;
      if (failure) {
        failure_ = failure;
        failed_ = true;
      }
      changed_.notify_all();
    } else if (next_flush_ < queue_.size()) {
      Entry& entry = queue_[next_flush_++];
      if (entry.state != State::kWaiting) continue;  // nothing to flush
      entry.state = State::kFlushing;
      lock.unlock();
      State state;
      std::exception_ptr failure;
      try {
        if (!writer) writer.emplace();
        state = write_and_flush(entry, *writer);
      } catch (...) {
        state = State::kFailed;
        failure = std::current_exception();
      }
      lock.lock();
      entry.state = state;
      entry.failure = failure;
      changed_.notify_all();
    } else if (closing_ && queue_.empty() && !renaming_) {
      break;
    } else {
      changed_.wait(lock);
    }
  }
  changed_.notify_all();
}

std::exception_ptr ObjectWriter::stop_flushers(bool drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    dropping_ = !drain;
    changed_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  queue_.clear();  // the temporary files of objects not published
  std::exception_ptr failure = failed_ ? failure_ : nullptr;
  // The names are durable before the call returns, on every way out.
  if (drain && !failure) {
    try {
      directories_.flush(kFlushers);
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    directories_.flush_quietly(kFlushers);
  }
  return failure;
}

}  // namespace orvane

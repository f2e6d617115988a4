#include "store/staging_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "io/call_progress.h"
#include "io/file_io.h"
#include "os/full_message_error.h"
#include "pool/shared_pool.h"

namespace orvane {
namespace {

// Below this a helper thread costs more than it hides.
constexpr std::uint64_t kThreadedMinBytes = 4 << 20;
// Without a flusher: finished objects whose flush may still be under way;
// they hold no block.
constexpr std::size_t kMaxUnflushed = 4;
// With flushers: the objects handed to them and not yet published, in number
// and in bytes, so that open files and dirty page cache stay bounded. One
// object of any size may always wait.
constexpr std::size_t kMaxFlushQueue = 64;
constexpr std::uint64_t kMaxUnflushedBytes = 256 << 20;
// Of those, the bytes still in read blocks, waiting for a flusher to write
// them: the process's own memory. One part of any size may always wait.
constexpr std::uint64_t kMaxUnwrittenBytes = 64 << 20;
// Flushes waiting on the disk at once: a journal commits theirs together.
constexpr int kFlushers = 4;
// How far the reader may run ahead of the part the helper is building:
// bytes handed over and not yet taken, two parts' worth within these bounds.
constexpr std::uint64_t kMinLookahead = 2 * kReadChunk;
constexpr std::uint64_t kMaxLookahead = 32 * kReadChunk;
// Messages handed over and not yet taken: tiny parts carry few bytes each,
// and their names and bookkeeping must not pile up either.
constexpr std::size_t kMaxQueuedMessages = 1024;
// A part streamed into a temporary file has its writeback started this
// often: the disk works while the rest is hashed, not only after its end.
constexpr std::uint64_t kWritebackEvery = 8 << 20;

std::uint64_t lookahead(std::uint64_t part_bytes) {
  return std::clamp(part_bytes < kMaxLookahead ? 2 * part_bytes : kMaxLookahead, kMinLookahead, kMaxLookahead);
}

bool is_interrupt(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CallStopped&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct StagingPipeline::Block {
  ReadBuffer data = make_read_buffer(kReadChunk);
  int refs = 0;  // the reader's hold, and one per span a message or a part holds
};

bool staging_is_threaded(std::uint64_t size) { return size >= kThreadedMinBytes && resolve_pool_size(0) > 1; }

StagingPipeline::StagingPipeline(StagingSettings settings, StagingResult& result)
    : settings_(std::move(settings)), result_(result), lookahead_(lookahead(settings_.part_bytes)) {
  if (!settings_.threaded) return;
  try {
    for (int i = 0; i < kFlushers; ++i) flushers_.emplace_back([this] { flush_work(); });
    helper_ = std::thread([this] { work(); });
  } catch (...) {
    stop_flusher(false);
    throw;
  }
}

StagingPipeline::~StagingPipeline() {
  if (helper_.joinable()) stop_helper(false);
  drop_part();
}

StagingPipeline::Block* StagingPipeline::block() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Without a helper nothing would ever take the bytes: never wait then.
  while (settings_.threaded && queued_bytes_ >= lookahead_ && !helper_failed_) {
    changed_.wait(lock);
  }
  if (helper_failed_) {
    lock.unlock();
    check_helper();
  }
  Block* b;
  if (!free_.empty()) {
    b = free_.back();
    free_.pop_back();
  } else {
    blocks_.push_back(std::make_unique<Block>());
    b = blocks_.back().get();
  }
  b->refs = 1;
  return b;
}

std::uint8_t* StagingPipeline::data(Block* block) const { return block->data.get(); }

void StagingPipeline::release(Block* block) { unhold(block); }

void StagingPipeline::hold(Block* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++block->refs;
}

void StagingPipeline::unhold(Block* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reader waits for bytes taken, not for blocks: no one to wake.
  if (--block->refs == 0) free_.push_back(block);
}

StagingPipeline::HeldSpans& StagingPipeline::HeldSpans::operator=(HeldSpans&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    spans_ = std::exchange(other.spans_, {});
  }
  return *this;
}

void StagingPipeline::HeldSpans::release() {
  for (const Span& s : spans_) owner_->unhold(s.block);
  spans_.clear();
}

void StagingPipeline::begin_part(std::string what, Holding holding) {
  Message m;
  m.kind = Message::kBegin;
  m.holding = holding;
  m.what = std::move(what);
  post(std::move(m));
}

void StagingPipeline::add(Block* block, std::size_t begin, std::size_t end) {
  if (begin == end) return;
  if (settings_.threaded) whole_.update(block->data.get() + begin, end - begin);
  hold(block);  // the message's hold
  Message m;
  m.kind = Message::kBytes;
  m.span = {block, begin, end};
  post(std::move(m));
}

void StagingPipeline::add_copy(const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    Block* b = block();
    const std::size_t n = std::min(length, kReadChunk);
    std::memcpy(b->data.get(), bytes, n);
    add(b, 0, n);
    release(b);
    bytes += n;
    length -= n;
  }
}

void StagingPipeline::skip(const std::uint8_t* bytes, std::size_t length) {
  // Without a helper, on the calling thread's side of the pair.
  if (settings_.threaded) {
    whole_.update(bytes, length);
  } else {
    paired_.update_whole(bytes, length);
  }
}

void StagingPipeline::end_part(std::optional<std::string> name, std::uint64_t offset) {
  Message m;
  m.kind = Message::kEnd;
  m.name = std::move(name);
  m.offset = offset;
  post(std::move(m));
}

void StagingPipeline::post(Message message) {
  if (!settings_.threaded) {
    handle(message);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (queue_.size() >= kMaxQueuedMessages && !helper_failed_) changed_.wait(lock);
    if (!helper_failed_) {
      if (message.kind == Message::kBytes) queued_bytes_ += message.span.end - message.span.begin;
      queue_.push_back(std::move(message));
      changed_.notify_all();
      return;
    }
  }
  if (message.kind == Message::kBytes) unhold(message.span.block);
  check_helper();
}

void StagingPipeline::check_helper() {
  if (helper_failed_) std::rethrow_exception(helper_failure_);
}

void StagingPipeline::work() {
  std::exception_ptr failure;
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (dropping_ || queue_.empty()) break;
      m = std::move(queue_.front());
      queue_.pop_front();
      if (m.kind == Message::kBytes) queued_bytes_ -= m.span.end - m.span.begin;
      // The reader may wait for bytes or for room in the queue.
      if (m.kind == Message::kBytes || queue_.size() + 1 == kMaxQueuedMessages) changed_.notify_all();
    }
    try {
      handle(m);
    } catch (...) {
      failure = settle(std::current_exception());
      break;
    }
  }
  if (!failure && !dropping_) {
    failure = stop_flusher(true);
  } else {
    stop_flusher(false);
  }
  // Whatever is left: a part the reader never finished, objects not
  // published, messages dropped.
  drop_part();
  finished_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Message& m : queue_) {
    if (m.kind == Message::kBytes && --m.span.block->refs == 0) free_.push_back(m.span.block);
  }
  queue_.clear();
  if (failure) {
    helper_failure_ = failure;
    helper_failed_ = true;
  }
  changed_.notify_all();
}

void StagingPipeline::handle(Message& m) {
  switch (m.kind) {
    case Message::kBegin:
      start_part(std::move(m.what), m.holding);
      break;
    case Message::kBytes:
      take_bytes(m.span);
      break;
    case Message::kEnd:
      publish_part(std::move(m.name), settings_.cutter ? part_offset_ : m.offset);
      break;
  }
}

void StagingPipeline::start_part(std::string what, Holding holding) {
  part_what_ = std::move(what);
  if (settings_.threaded) part_.hash = std::make_unique<Sha256>();
  part_.may_spill = holding != Holding::kMemory;
  if (holding == Holding::kTemporaryFile) spill();
}

void StagingPipeline::take_bytes(const Span& span) {
  struct Release {
    StagingPipeline* pipeline;
    Block* block;
    ~Release() { pipeline->unhold(block); }  // the message's hold
  } release{this, span.block};
  // An earlier part failed: nothing after it is published.
  check_flusher();
  if (!settings_.cutter) {
    take_part_bytes(span.block, span.begin, span.end);
    return;
  }
  for (std::size_t at = span.begin; at < span.end;) {
    const PartCutter::Scan s = settings_.cutter->scan(span.block->data.get() + at, span.end - at);
    take_part_bytes(span.block, at, at + s.consumed);
    at += s.consumed;
    if (s.boundary) {
      const std::uint64_t next = part_offset_ + part_.size;
      publish_part(std::nullopt, part_offset_);
      part_offset_ = next;
      start_part(settings_.cutter->describe(next), Holding::kMemoryUpToCap);
    }
  }
}

void StagingPipeline::take_part_bytes(Block* block, std::size_t begin, std::size_t end) {
  const std::uint8_t* bytes = block->data.get() + begin;
  const std::size_t length = end - begin;
  if (length == 0) return;
  if (settings_.threaded) {
    part_.hash->update(bytes, length);
  } else {
    paired_.update_both(bytes, length);
  }
  part_.size += length;
  if (part_.spilling) {
    if (part_.temp.is_open() && !part_.temp.write(bytes, length)) throw write_failed(errno);
    part_.unhinted += length;
    if (part_.unhinted >= kWritebackEvery) {
      part_.temp.start_writeback();
      part_.unhinted = 0;
    }
    return;
  }
  hold(block);
  part_.held.push_back({block, begin, end});
  part_.held_bytes += length;
  if (part_.may_spill && part_.held_bytes > settings_.spill_above) spill();
}

OsError StagingPipeline::write_failed(int error) const {
  return OsError(
      with_reason("Failed writing temp staging file for " + part_what_ + " in " + settings_.path_text, error), error,
      os::to_utf8(part_.temp.path()));
}

void StagingPipeline::spill() {
  // Without a flusher: a part this large leaves the earlier ones all the
  // time they need to reach storage; none stays unpublished while it streams.
  retire(0);
  part_.spilling = true;
  // Without a temporary file (a read-only store, say) the part is still
  // hashed: the call only fails if its object turns out to be missing.
  part_.temp = PendingObject(settings_.objects_dir, settings_.temp_prefix, settings_.temp_counter);
  std::vector<Span> held = std::exchange(part_.held, {});
  part_.held_bytes = 0;
  bool ok = true;
  int err = 0;
  for (const Span& s : held) {
    if (ok && part_.temp.is_open() && !part_.temp.write(s.block->data.get() + s.begin, s.end - s.begin)) {
      ok = false;
      err = errno;
    }
    part_.unhinted += s.end - s.begin;
    unhold(s.block);
  }
  if (!ok) throw write_failed(err);
}

void StagingPipeline::publish_part(std::optional<std::string> name, std::uint64_t offset) {
  settings_.progress.poll();
  Finished f;
  StagedPart& part = f.part;
  part.hash = settings_.threaded ? part_.hash->final_hex() : paired_.finish_part();
  part.name = name ? std::move(*name) : part.hash;
  part.size = part_.size;
  part.offset = offset;
  if (part_.spilling && part_.temp.is_open()) {
    f.temp = std::move(part_.temp);
    f.flush_failure = "Failed writing temp staging file for " + part_what_ + " in " + settings_.path_text;
  } else if (part_.spilling) {
    // Without its temporary file the part can only be there already, maybe
    // put there by an earlier part still on its way.
    if (settings_.threaded) {
      wait_for_flusher();
      check_flusher();
    }
    if (!object_present(object_path(settings_.objects_dir, part.hash), part.size)) {
      const std::string temp_text = os::to_utf8(part_.temp.path());
      throw OsError(with_reason("Cannot open temp staging file: " + temp_text, part_.temp.open_error()),
                    part_.temp.open_error(), temp_text);
    }
  } else if (!object_present(object_path(settings_.objects_dir, part.hash), part.size)) {
    f.flush_failure = "Failed writing object " + part.hash;
    if (settings_.threaded) {
      // A flusher writes it: the helper goes on hashing.
      f.unwritten = true;
      f.spans = HeldSpans(this, std::exchange(part_.held, {}));
      part_.held_bytes = 0;
      drop_part();
      hand_over(std::move(f));
      return;
    }
    f.temp = object_temp_file(settings_.objects_dir, part.hash);
    for (const Span& s : part_.held) {
      if (!f.temp.write(s.block->data.get() + s.begin, s.end - s.begin)) {
        const int err = errno;
        throw OsError(with_reason(f.flush_failure, err), err, os::to_utf8(f.temp.path()));
      }
    }
  }
  drop_part();
  if (settings_.threaded) {
    hand_over(std::move(f));
    return;
  }
  f.temp.start_writeback();
  finished_.push_back(std::move(f));
  retire(kMaxUnflushed);
}

void StagingPipeline::publish_finished(Finished& f) {
  if (f.temp.is_open()) {
    // Checked again: an earlier part of this call may have put it there.
    f.part.written = f.temp.publish(settings_.objects_dir, f.part.hash, f.part.size, f.flush_failure);
    if (f.part.written) directories_.add_object(settings_.objects_dir, f.part.hash);
  }
  add_part(result_, std::move(f.part));
}

void StagingPipeline::retire(std::size_t keep) {
  while (finished_.size() > keep || (!finished_.empty() && !finished_.front().temp.is_open())) {
    Finished f = std::move(finished_.front());
    finished_.pop_front();
    try {
      publish_finished(f);
    } catch (...) {
      finished_.clear();  // the parts after a failed one are not published
      throw;
    }
  }
}

void StagingPipeline::hand_over(Finished f) {
  const bool to_store = f.temp.is_open() || f.unwritten;
  f.bytes = to_store ? f.part.size : 0;
  f.state = to_store ? Finished::kWaiting : Finished::kPresent;
  const std::uint64_t unwritten = f.unwritten ? f.bytes : 0;
  {
    std::unique_lock<std::mutex> lock(flush_mutex_);
    flush_changed_.wait(lock, [&] {
      return flush_failed_ || unflushed_ == 0 ||
             (unflushed_ < kMaxFlushQueue && unflushed_bytes_ + f.bytes <= kMaxUnflushedBytes &&
              (unwritten_bytes_ == 0 || unwritten_bytes_ + unwritten <= kMaxUnwrittenBytes));
    });
    if (!flush_failed_) {
      ++unflushed_;
      unflushed_bytes_ += f.bytes;
      unwritten_bytes_ += unwritten;
      flush_queue_.push_back(std::move(f));
      flush_changed_.notify_all();
      return;
    }
  }
  check_flusher();
}

void StagingPipeline::wait_for_flusher() {
  std::unique_lock<std::mutex> lock(flush_mutex_);
  flush_changed_.wait(lock, [this] { return flush_failed_ || unflushed_ == 0; });
}

void StagingPipeline::check_flusher() {
  if (flush_failed_) std::rethrow_exception(flush_failure_);
}

std::exception_ptr StagingPipeline::stop_flusher(bool drain) {
  {
    std::lock_guard<std::mutex> lock(flush_mutex_);
    flush_closing_ = true;
    flush_dropping_ = !drain;
    flush_changed_.notify_all();
  }
  for (std::thread& t : flushers_) t.join();
  flushers_.clear();
  flush_queue_.clear();  // the temporary files of objects not published
  std::exception_ptr failure = flush_failed_ ? flush_failure_ : nullptr;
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

StagingPipeline::Finished::State StagingPipeline::write_and_flush(Finished& f, std::optional<DirectWriter>& writer) {
  if (f.unwritten) {
    std::exception_ptr failure;
    try {
      // The store may have gained it since the helper looked.
      if (!object_present(object_path(settings_.objects_dir, f.part.hash), f.part.size)) {
        PendingObject temp = object_temp_file(settings_.objects_dir, f.part.hash);
        if (!writer) writer.emplace();
        writer->begin(temp.file());
        bool ok = true;
        for (const Span& s : f.spans.spans()) {
          if (!(ok = writer->write(s.block->data.get() + s.begin, s.end - s.begin))) break;
        }
        if (!ok || !writer->finish()) {
          const int err = errno;
          throw OsError(with_reason(f.flush_failure, err), err, os::to_utf8(temp.path()));
        }
        f.temp = std::move(temp);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    f.spans.release();
    {
      std::lock_guard<std::mutex> lock(flush_mutex_);
      unwritten_bytes_ -= f.bytes;
      flush_changed_.notify_all();
    }
    if (failure) std::rethrow_exception(failure);
    if (!f.temp.is_open()) return Finished::kPresent;
  }
  return f.temp.flush(settings_.objects_dir, f.part.hash, f.part.size, f.flush_failure) ? Finished::kFlushed
                                                                                       : Finished::kPresent;
}

void StagingPipeline::flush_work() {
  std::optional<DirectWriter> writer;  // this thread's, made at its first object
  std::unique_lock<std::mutex> lock(flush_mutex_);
  while (!flush_dropping_ && !flush_failed_) {
    if (!renaming_ && !flush_queue_.empty() && flush_queue_.front().state != Finished::kWaiting &&
        flush_queue_.front().state != Finished::kFlushing) {
      // The oldest is flushed: its turn to be renamed, in file order.
      renaming_ = true;
      Finished f = std::move(flush_queue_.front());
      flush_queue_.pop_front();
      if (next_flush_ > 0) --next_flush_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        // Nothing the caller has given up on is published any more; the
        // helper may be idle, waiting for these threads.
        if (settings_.progress.stopped()) throw CallStopped();
        if (f.state == Finished::kFailed) std::rethrow_exception(f.failure);
        if (f.state == Finished::kFlushed) {
          f.part.written = f.temp.install(settings_.objects_dir, f.part.hash, f.part.size);
          if (f.part.written) directories_.add_object(settings_.objects_dir, f.part.hash);
        }
        add_part(result_, std::move(f.part));
      } catch (...) {
        failure = std::current_exception();
      }
      f.temp.discard();
      lock.lock();
      renaming_ = false;
      --unflushed_;
      unflushed_bytes_ -= f.bytes;
      if (failure) {
        flush_failure_ = failure;
        flush_failed_ = true;
      }
      flush_changed_.notify_all();
    } else if (next_flush_ < flush_queue_.size()) {
      Finished& f = flush_queue_[next_flush_++];
      if (f.state != Finished::kWaiting) continue;  // nothing to flush
      f.state = Finished::kFlushing;
      lock.unlock();
      Finished::State state;
      std::exception_ptr failure;
      try {
        state = write_and_flush(f, writer);
      } catch (...) {
        state = Finished::kFailed;
        failure = std::current_exception();
      }
      lock.lock();
      f.state = state;
      f.failure = failure;
      flush_changed_.notify_all();
    } else if (flush_closing_ && flush_queue_.empty() && !renaming_) {
      break;
    } else {
      flush_changed_.wait(lock);
    }
  }
  flush_changed_.notify_all();
}

std::exception_ptr StagingPipeline::settle(std::exception_ptr failure) {
  // An interrupt stops the publishing too.
  if (is_interrupt(failure)) return failure;
  if (settings_.threaded) {
    // The parts before the failure are the flusher's; its failure is earlier.
    wait_for_flusher();
    return flush_failed_ ? flush_failure_ : failure;
  }
  try {
    retire(0);
  } catch (...) {
    return std::current_exception();
  }
  return failure;
}

void StagingPipeline::drop_part() {
  part_.temp.discard();
  for (const Span& s : part_.held) unhold(s.block);
  part_ = Part();
}

void StagingPipeline::abandon(std::exception_ptr failure) {
  const bool interrupt = is_interrupt(failure);
  if (helper_.joinable()) {
    stop_helper(!interrupt);
    if (!interrupt && helper_failure_) failure = helper_failure_;
  } else {
    if (!interrupt) {
      drop_part();
      failure = settle(failure);
    }
    directories_.flush_quietly();
  }
  drop_part();
  finished_.clear();
  std::rethrow_exception(failure);
}

std::string StagingPipeline::finish() {
  if (helper_.joinable()) {
    stop_helper(true);
    check_helper();
  } else {
    try {
      retire(0);
    } catch (...) {
      directories_.flush_quietly();
      throw;
    }
    directories_.flush();
  }
  return settings_.threaded ? whole_.final_hex() : paired_.finish_whole();
}

void StagingPipeline::stop_helper(bool drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropping_ = !drain;
    changed_.notify_all();
  }
  helper_.join();
}

}  // namespace orvane

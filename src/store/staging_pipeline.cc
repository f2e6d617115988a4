#include "store/staging_pipeline.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "io/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "pool/shared_pool.h"
#include "sha256/sha256_backend.h"

namespace orvane {
namespace {

// How far the reader may run ahead of the part the helper is building:
// bytes handed over and not yet taken, two parts' worth within these bounds.
constexpr std::uint64_t kMinLookahead = 2 * kReadChunk;
constexpr std::uint64_t kMaxLookahead = 32 * kReadChunk;

// The whole-file thread takes every byte, in order, and never waits for a
// part: it may trail the reader by the most the helper may.
constexpr std::uint64_t kWholeLookahead = kMaxLookahead;

// A third worker, and a third CPU to run it, is what lets the whole file's
// stream run alone.
constexpr std::uint32_t kWholeThreadMinWorkers = 3;
// And a fourth CPU to cut on beside the reader, the whole file's stream and
// the parts' one.
constexpr std::uint32_t kCutAheadMinWorkers = 4;

// Large sizes are compared before doubling, so a huge `part_bytes` cannot wrap round to a small
// limit. In units of kReadChunk, a part of 5 gives 10, one of 20 stops at 32, and one of a half is
// raised to 2.
std::uint64_t lookahead(std::uint64_t part_bytes) {
  return std::clamp(part_bytes < kMaxLookahead ? 2 * part_bytes : kMaxLookahead, kMinLookahead, kMaxLookahead);
}

// An exception_ptr shows its type only by being thrown again, so `failure` must not be null.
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

StagingPipeline::StagingPipeline(StagingSettings settings, StagingResult& result)
    : settings_(std::move(settings)),
      whole_thread_(settings_.threaded && resolve_pool_size(0) >= kWholeThreadMinWorkers &&
                    usable_cpus() >= kWholeThreadMinWorkers),
      paired_helper_(settings_.threaded && !whole_thread_ && current_backend().two_streams_at_once),
      cut_on_reader_((whole_thread_ || paired_helper_) && settings_.cutter != nullptr),
      ahead_(whole_thread_ && cut_on_reader_ && resolve_pool_size(0) >= kCutAheadMinWorkers &&
                     usable_cpus() >= kCutAheadMinWorkers
                 ? settings_.cutter->ahead_span()
                 : PartCutter::AheadSpan{}),
      queue_(blocks_, lookahead(settings_.part_bytes) + 2 * ahead_.stretch),
      // Beside a whole-file thread the helper's stream is as long as the
      // file's: a slow moment of the spill writer must not hold it back.
      part_(blocks_, settings_.spill_files, settings_.path_text, settings_.threaded,
            whole_thread_ ? kWholeLookahead : PartBytes::kDefaultMaxQueued),
      writer_(settings_.objects_dir, settings_.threaded ? ObjectWriter::flushers_for(settings_.objects_dir) : 0,
              settings_.progress, result) {
  // Cutting ahead, the parts' bytes reach the helper up to two stretches
  // after the whole file's thread: the reader runs that much further ahead
  // of both, so that neither waits for the other's bytes.
  if (whole_thread_) {
    whole_stream_ = std::make_unique<WholeFileStream>(blocks_, kWholeLookahead + 2 * ahead_.stretch);
  }
  if (settings_.threaded) helper_ = std::thread([this] { work(); });
}

StagingPipeline::~StagingPipeline() {
  drop_held();
  if (helper_.joinable()) stop_helper(false);
  whole_stream_.reset();
  part_.drop();
}

ReadBlock* StagingPipeline::block() {
  // Without a helper nothing would ever take the bytes: never wait then.
  if (settings_.threaded) queue_.wait_for_room();
  if (whole_stream_) whole_stream_->wait_for_room();
  return blocks_.acquire();
}

void StagingPipeline::release(ReadBlock* block) {
  if (whole_stream_) whole_stream_->done_with(block);
  blocks_.release(block);
}

void StagingPipeline::begin_part(std::string what, Holding holding) {
  PartMessage m;
  m.kind = PartMessage::kBegin;
  m.holding = holding;
  m.what = std::move(what);
  post(std::move(m));
}

void StagingPipeline::add(ReadBlock* block, std::size_t begin, std::size_t end) {
  if (begin == end) return;
  if (whole_stream_) {
    whole_stream_->add(block, begin, end);
  } else if (settings_.threaded && !paired_helper_) {
    whole_.update(data(block) + begin, end - begin);
  }
  if (ahead_.stretch > 0) {
    const std::uint64_t at = std::exchange(added_, added_ + (end - begin));
    if (at >= ahead_.from && added_ <= ahead_.to) {
      hold_for_cut(block, begin, end);
      return;
    }
    cut_held();
  }
  if (cut_on_reader_) {
    cut(block, begin, end);
  } else {
    post_bytes(PartMessage::kBytes, block, begin, end);
  }
}

void StagingPipeline::post_bytes(PartMessage::Kind kind, ReadBlock* block, std::size_t begin, std::size_t end) {
  // Taken before posting, since the message may be handled, and its hold released, before post()
  // returns.
  blocks_.hold(block);  // the message's hold
  PartMessage m;
  m.kind = kind;
  m.span = {block, begin, end};
  post(std::move(m));
}

void StagingPipeline::cut(ReadBlock* block, std::size_t begin, std::size_t end) {
  for (std::size_t at = begin; at < end;) {
    const PartCutter::Scan s = settings_.cutter->scan(data(block) + at, end - at);
    if (s.consumed > 0) post_bytes(PartMessage::kBytes, block, at, at + s.consumed);
    at += s.consumed;
    cut_size_ += s.consumed;
    if (s.boundary) part_cut();
  }
}

void StagingPipeline::part_cut() {
  post_end(std::nullopt, cut_offset_);
  cut_offset_ += std::exchange(cut_size_, 0);
  begin_part(settings_.cutter->describe(cut_offset_));
}

void StagingPipeline::hold_for_cut(ReadBlock* block, std::size_t begin, std::size_t end) {
  blocks_.hold(block);  // the stretch's hold
  filling_.add({block, begin, end});
  filling_size_ += end - begin;
  if (filling_size_ >= ahead_.stretch) {
    std::vector<PartCutter::Piece> pieces;
    for (const Span& s : filling_.spans()) pieces.push_back({s.data(), s.size()});
    HeldStretch stretch;
    stretch.from = added_ - std::exchange(filling_size_, 0);
    stretch.spans = std::move(filling_);
    stretch.cut = settings_.cutter->cut_ahead(std::move(pieces), stretch.from);
    stretches_.push_back(std::move(stretch));
  }
  // One stretch is cut on the pool while the next is read; the helper gets
  // the bytes of each as soon as its cut is known.
  while (!stretches_.empty() && (stretches_.size() > 1 || stretches_.front().cut->ready())) post_next_stretch();
}

void StagingPipeline::post_next_stretch() {
  HeldStretch stretch = std::move(stretches_.front());
  stretches_.pop_front();
  std::vector<std::uint64_t> cuts;
  stretch.cut->join(cuts);
  stretch.cut.reset();
  std::uint64_t at = stretch.from;
  auto next = cuts.begin();
  for (const Span& s : stretch.spans.spans()) {
    for (std::size_t begin = s.begin; begin < s.end;) {
      const std::uint64_t stop = next == cuts.end() ? UINT64_MAX : *next;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.end - begin, stop - at));
      if (n > 0) post_bytes(PartMessage::kBytes, s.block, begin, begin + n);
      begin += n;
      at += n;
      cut_size_ += n;
      if (at == stop) {
        ++next;
        part_cut();
      }
    }
  }
}

void StagingPipeline::cut_held() {
  if (stretches_.empty() && filling_size_ == 0) return;
  while (!stretches_.empty()) post_next_stretch();
  const HeldSpans held = std::move(filling_);
  filling_size_ = 0;
  for (const Span& s : held.spans()) cut(s.block, s.begin, s.end);
}

void StagingPipeline::drop_held() {
  stretches_.clear();
  filling_.release();
  filling_size_ = 0;
}

// Asks for a new block each round, so a long input waits for room like any other; two and a half
// chunks take three blocks.
void StagingPipeline::add_copy(const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    ReadBlock* b = block();
    const std::size_t n = std::min(length, kReadChunk);
    std::memcpy(data(b), bytes, n);
    add(b, 0, n);
    // Gives up only the reader's hold; the messages posted by add() have their own.
    release(b);
    bytes += n;
    length -= n;
  }
}

void StagingPipeline::skip(ReadBlock* block, std::size_t begin, std::size_t end) {
  if (begin == end) return;
  if (whole_stream_) {
    whole_stream_->add(block, begin, end);
  } else if (paired_helper_) {
    post_bytes(PartMessage::kSkip, block, begin, end);  // in order, for the helper's whole-file stream
  } else if (settings_.threaded) {
    whole_.update(data(block) + begin, end - begin);
  } else {
    paired_.update_whole(data(block) + begin, end - begin);
  }
}

void StagingPipeline::end_part(std::optional<std::string> name, std::uint64_t offset) {
  if (ahead_.stretch > 0) cut_held();
  post_end(std::move(name), offset);
}

void StagingPipeline::post_end(std::optional<std::string> name, std::uint64_t offset) {
  PartMessage m;
  m.kind = PartMessage::kEnd;
  m.name = std::move(name);
  m.offset = cut_on_reader_ ? cut_offset_ : offset;
  post(std::move(m));
}

void StagingPipeline::post(PartMessage message) {
  if (settings_.threaded) {
    queue_.post(std::move(message));
  } else {
    handle(message);
  }
}

void StagingPipeline::work() {
  std::exception_ptr failure;
  PartMessage m;
  while (queue_.take(m)) {
    try {
      handle(m);
    } catch (...) {
      // Settled before the writer is abandoned below, so that parts completed earlier still get
      // published.
      failure = settle(std::current_exception());
      break;
    }
  }
  if (!failure && !queue_.dropped()) {
    try {
      writer_.finish();
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    writer_.abandon();
  }
  // Whatever is left: a part the reader never finished, messages dropped.
  part_.drop();
  queue_.drop();
  // Reported last, after the part and the messages are let go; finish() and abandon() look for it
  // after joining.
  if (failure) queue_.fail(failure);
}

void StagingPipeline::handle(PartMessage& m) {
  switch (m.kind) {
    case PartMessage::kBegin:
      start_part(std::move(m.what), m.holding);
      break;
    case PartMessage::kBytes:
      take_bytes(m.span);
      break;
    case PartMessage::kSkip:
      paired_.update_whole(m.span.data(), m.span.size());
      blocks_.release(m.span.block);
      break;
    case PartMessage::kEnd:
      // With the cutter on this side, the message that ends the last part carries no usable
      // offset, so the tracked one is taken.
      finish_part(std::move(m.name), settings_.cutter && !cut_on_reader_ ? part_offset_ : m.offset);
      break;
  }
}

void StagingPipeline::start_part(std::string what, Holding holding) {
  part_.start(std::move(what), holding != Holding::kMemory);
  // Left null in the other modes, which is how take_part_bytes() and finish_part() know to use the
  // paired hasher.
  if (settings_.threaded && !paired_helper_) part_hash_ = std::make_unique<Sha256>();
  if (holding == Holding::kTemporaryFile) spill();
}

void StagingPipeline::take_bytes(const Span& span) {
  // Gives the hold back on every way out, including a throw from the writer's check, the cutter or
  // the hashing.
  struct Release {
    BlockPool& pool;
    ReadBlock* block;
    ~Release() { pool.release(block); }  // the message's hold
  } release{blocks_, span.block};
  // An earlier part failed: nothing after it is published.
  writer_.check();
  if (!settings_.cutter || cut_on_reader_) {
    take_part_bytes(span.block, span.begin, span.end);
    return;
  }
  for (std::size_t at = span.begin; at < span.end;) {
    const PartCutter::Scan s = settings_.cutter->scan(data(span.block) + at, span.end - at);
    take_part_bytes(span.block, at, at + s.consumed);
    at += s.consumed;
    if (s.boundary) {
      // Worked out before finish_part() drops the part and its size with it. A part of 200 bytes
      // starting at 1000 is finished with offset 1000, and the next starts at 1200.
      const std::uint64_t next = part_offset_ + part_.size();
      finish_part(std::nullopt, part_offset_);
      part_offset_ = next;
      start_part(settings_.cutter->describe(next), Holding::kMemoryUpToCap);
    }
  }
}

void StagingPipeline::take_part_bytes(ReadBlock* block, std::size_t begin, std::size_t end) {
  if (begin == end) return;
  const std::uint8_t* bytes = data(block) + begin;
  if (part_hash_) {
    part_hash_->update(bytes, end - begin);
  } else {
    paired_.update_both(bytes, end - begin);
  }
  if (part_.add(block, begin, end, settings_.spill_above)) spill();
}

void StagingPipeline::spill() {
  // Without flushers: a part this large leaves the earlier ones all the time
  // they need to reach storage; none stays unpublished while it streams.
  writer_.publish_waiting();
  part_.spill();
}

// Name, size and hash are collected while the part still has its bytes. A spilled part hands over
// its file, a part in memory hands over its spans, and one whose object is already present hands
// over neither, only its record.
void StagingPipeline::finish_part(std::optional<std::string> name, std::uint64_t offset) {
  settings_.progress.poll();
  // Writes still under way must end before the file is handed on.
  if (part_.spilled()) part_.finish_writes();
  FinishedObject f;
  StagedPart& part = f.part;
  part.hash = part_hash_ ? part_hash_->final_hex() : paired_.finish_part();
  part.name = name ? std::move(*name) : part.hash;
  part.size = part_.size();
  part.offset = offset;
  if (part_.spilled() && part_.file().is_open()) {
    f.file = std::move(part_.file());
    f.failure = "Failed writing temp staging file for " + part_.what() + " in " + settings_.path_text;
  } else if (part_.spilled()) {
    // Without its temporary file the part can only be there already, maybe
    // put there by an earlier part still on its way.
    writer_.wait_idle();
    if (!object_present(object_path(settings_.objects_dir, part.hash), part.size)) {
      const PendingObject& file = part_.file();
      const std::string temp_text = os::to_utf8(file.path());
      // Uses the errno saved when the creation failed, as later calls may have changed the current
      // one.
      throw OsError(with_reason("Cannot open temp staging file: " + temp_text, file.open_error()), file.open_error(),
                    temp_text);
    }
  } else if (!object_present(object_path(settings_.objects_dir, part.hash), part.size)) {
    f.failure = "Failed writing object " + part.hash;
    f.unwritten = true;
    f.spans = part_.take_spans();
  }
  part_.drop();
  writer_.submit(std::move(f));
}

std::exception_ptr StagingPipeline::settle(std::exception_ptr failure) {
  // An interrupt stops the publishing too.
  if (is_interrupt(failure)) return failure;
  return writer_.settle(failure);
}

void StagingPipeline::abandon(std::exception_ptr failure) {
  const bool interrupt = is_interrupt(failure);
  // What the reader had read is cut, as when it cut every byte itself: the
  // parts it completes are published before the failure propagates.
  if (!interrupt && ahead_.stretch > 0) {
    try {
      cut_held();
    } catch (...) {
      // The helper failed first; its failure is the one that propagates.
    }
  }
  drop_held();
  whole_stream_.reset();
  if (helper_.joinable()) {
    stop_helper(!interrupt);
    if (!interrupt && queue_.failure()) failure = queue_.failure();
  } else {
    if (!interrupt) {
      part_.drop();
      failure = settle(failure);
    }
    writer_.abandon();
  }
  part_.drop();
  std::rethrow_exception(failure);
}

std::string StagingPipeline::finish() {
  if (helper_.joinable()) {
    stop_helper(true);
    queue_.check();
  } else {
    writer_.finish();
  }
  if (whole_stream_) return whole_stream_->finish();
  return settings_.threaded && !paired_helper_ ? whole_.final_hex() : paired_.finish_whole();
}

// Closing comes first, as the join would otherwise wait for a helper that is itself waiting for
// messages.
void StagingPipeline::stop_helper(bool drain) {
  queue_.close(drain);
  helper_.join();
}

}  // namespace orvane

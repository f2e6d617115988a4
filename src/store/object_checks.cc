#include "store/object_checks.h"

#include <algorithm>
#include <utility>

#include "io/call_progress.h"
#include "io/file_io.h"
#include "io/lane_scheduler.h"

namespace orvane {
namespace {

// A batch goes to the pool once it holds this share of the budget, or this
// many objects: enough to fill the lanes, small enough that several batches
// keep the workers busy.
constexpr std::uint64_t kBatchShare = 8;
constexpr std::size_t kBatchObjects = 256;

}  // namespace

// Small objects, each held whole until it is hashed.
struct ObjectChecks::Batch {
  struct Item {
    CheckedObject object;
    std::vector<Span> spans;
    std::uint64_t size = 0;  // of the spans gathered so far
  };

  explicit Batch(ObjectChecks& owner) : owner(owner) {}
  ~Batch() {
    std::uint64_t held = 0;
    for (const Item& item : items) {
      for (const Span& s : item.spans) owner.blocks_.release(s.block);
      held += item.spans.size() * kReadChunk;
    }
    owner.returned(held);
  }

  ObjectChecks& owner;
  std::vector<Item> items;
  std::uint64_t held = 0;  // of the budget, for the items' blocks
};

// A large object, hashed as one stream on whichever worker takes its turn;
// at most one turn of it runs at a time, so its bytes go in in order.
struct ObjectChecks::Stream {
  CheckedObject object;
  Sha256 hash;
  std::mutex mutex;
  std::deque<Span> spans;  // read, not yet hashed
  bool turn_queued = false;
  bool ended = false;
};

ObjectChecks::ObjectChecks(ThreadPool& pool, BlockPool& blocks, std::uint64_t budget, Damaged damaged, Failed failed)
    : pool_(pool), blocks_(blocks), budget_(budget), damaged_(std::move(damaged)), failed_(std::move(failed)) {}

ObjectChecks::~ObjectChecks() { finish(); }

template <class Task>
void ObjectChecks::enqueue(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  struct Ended {
    ObjectChecks& checks;
    ~Ended() {
      std::lock_guard<std::mutex> lock(checks.mutex_);
      if (--checks.running_ == 0) checks.changed_.notify_all();
    }
  };
  try {
    pool_.enqueue([this, task = std::move(task)]() mutable {
      Ended ended{*this};
      task();
    });
  } catch (...) {
    Ended ended{*this};
    throw;
  }
}

void ObjectChecks::verdict(const CheckedObject& object, const std::string& got) {
  if (got == object.id) return;
  try {
    damaged_(object, got);
  } catch (...) {
    failed_(object.offset, std::current_exception());
  }
}

void ObjectChecks::returned(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ -= bytes;
  changed_.notify_all();
}

void ObjectChecks::wait_for_room(std::uint64_t adding) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (held_ + adding <= budget_) return;
  if (batch_ && !batch_->items.empty()) {
    // What the batch has gathered would wait for itself otherwise.
    lock.unlock();
    submit_batch();
    lock.lock();
  }
  changed_.wait(lock, [&] { return held_ + adding <= budget_ || held_ == 0; });
}

void ObjectChecks::begin(CheckedObject object) {
  streaming_ = object.size > budget_ / kBatchShare;
  if (streaming_) {
    if (batch_ && !batch_->items.empty()) submit_batch();
    stream_ = std::make_shared<Stream>();
    stream_->object = std::move(object);
    return;
  }
  if (!batch_) batch_ = std::make_unique<Batch>(*this);
  batch_->items.push_back({std::move(object), {}, 0});
  gathering_ = true;
}

void ObjectChecks::bytes(Span span) {
  struct Hold {
    BlockPool& blocks;
    Span span;
    ~Hold() {
      if (span.block != nullptr) blocks.release(span.block);
    }
  } hold{blocks_, span};
  // A block is held whole, whatever share of it the span covers.
  wait_for_room(kReadChunk);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ += kReadChunk;
  }
  if (!streaming_) {
    Batch::Item& item = batch_->items.back();
    item.spans.push_back(span);
    hold.span.block = nullptr;
    item.size += span.size();
    batch_->held += kReadChunk;
    return;
  }
  bool queue_turn;
  {
    std::lock_guard<std::mutex> lock(stream_->mutex);
    stream_->spans.push_back(span);
    hold.span.block = nullptr;
    queue_turn = !stream_->turn_queued;
    stream_->turn_queued = true;
  }
  if (queue_turn) submit_stream_turn(stream_);
}

void ObjectChecks::end() {
  if (streaming_) {
    bool queue_turn;
    {
      std::lock_guard<std::mutex> lock(stream_->mutex);
      stream_->ended = true;
      queue_turn = !stream_->turn_queued;
      stream_->turn_queued = true;
    }
    const std::shared_ptr<Stream> stream = std::move(stream_);
    streaming_ = false;
    if (queue_turn) submit_stream_turn(stream);
    return;
  }
  gathering_ = false;
  if (batch_->held >= budget_ / kBatchShare || batch_->items.size() >= kBatchObjects) submit_batch();
}

void ObjectChecks::submit_batch() {
  std::shared_ptr<Batch> batch(std::move(batch_));
  if (!batch || batch->items.empty()) return;
  if (gathering_) {
    // The object being gathered stays behind: it is not whole yet.
    batch_ = std::make_unique<Batch>(*this);
    batch_->items.push_back(std::move(batch->items.back()));
    batch_->held = batch_->items.back().spans.size() * kReadChunk;
    batch->items.pop_back();
    batch->held -= batch_->held;
    if (batch->items.empty()) return;
  }
  enqueue([this, batch]() mutable {
    run_batch(*batch);
    batch.reset();  // its blocks go back before the checks may end
  });
}

void ObjectChecks::run_batch(Batch& batch) {
  try {
    // One lane per object at a time, each viewed where its spans lie.
    struct Lanes : LaneItems {
      explicit Lanes(Batch& batch) : batch(batch), lane_item(kMaxLanes, 0) {}
      std::size_t count() const override { return batch.items.size(); }
      std::uint64_t size(std::size_t item) const override { return batch.items[item].size; }
      bool open(unsigned lane, std::size_t item) override {
        lane_item[lane] = item;
        return true;
      }
      bool read(unsigned, std::uint8_t*, std::size_t, std::uint64_t) override { return false; }
      std::size_t view(unsigned lane, const std::uint8_t** at, std::size_t length, std::uint64_t offset) override {
        for (const Span& s : batch.items[lane_item[lane]].spans) {
          if (offset < s.size()) {
            *at = s.data() + offset;
            return static_cast<std::size_t>(std::min<std::uint64_t>(length, s.size() - offset));
          }
          offset -= s.size();
        }
        return 0;
      }
      void hashed(unsigned, std::size_t item, std::string&& hex) override {
        batch.owner.verdict(batch.items[item].object, hex);
      }
      bool cut_short(std::size_t) override { return false; }
      Batch& batch;
      std::vector<std::size_t> lane_item;
    } lanes(batch);
    const BatchStop never(std::make_shared<std::atomic<std::uint64_t>>(~std::uint64_t{0}), 0);
    hash_in_lanes(lanes, never, CallProgress());
  } catch (...) {
    failed_(batch.items.front().object.offset, std::current_exception());
  }
}

void ObjectChecks::submit_stream_turn(const std::shared_ptr<Stream>& stream) {
  enqueue([this, stream] { run_stream(*stream); });
}

void ObjectChecks::run_stream(Stream& stream) {
  try {
    stream_turn(stream);
  } catch (...) {
    failed_(stream.object.offset, std::current_exception());
  }
}

void ObjectChecks::stream_turn(Stream& stream) {
  for (;;) {
    Span span;
    {
      std::lock_guard<std::mutex> lock(stream.mutex);
      if (stream.spans.empty()) {
        stream.turn_queued = false;
        if (!stream.ended) return;
        stream.ended = false;  // finished once
        break;
      }
      span = stream.spans.front();
      stream.spans.pop_front();
    }
    stream.hash.update(span.data(), span.size());
    blocks_.release(span.block);
    returned(kReadChunk);
  }
  verdict(stream.object, stream.hash.final_hex());
}

void ObjectChecks::finish() {
  if (batch_ && !batch_->items.empty()) {
    try {
      submit_batch();
    } catch (...) {
      batch_.reset();
    }
  }
  batch_.reset();
  if (stream_) {
    // Dropped unfinished: its turns give back what they took and stop.
    std::lock_guard<std::mutex> lock(stream_->mutex);
    for (const Span& s : stream_->spans) {
      blocks_.release(s.block);
      returned(kReadChunk);
    }
    stream_->spans.clear();
  }
  stream_.reset();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace orvane

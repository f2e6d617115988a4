#include "store/file_restore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "io/direct_writer.h"
#include "io/file_io.h"
#include "io/lane_scheduler.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"
#include "sha256/sha256_backend.h"
#include "sha256/sha256_paired.h"
#include "store/block_handoff.h"
#include "store/integrity_error.h"
#include "store/object_checks.h"
#include "store/object_store.h"
#include "store/pending_file.h"
#include "store/remover_marker.h"
#include "store/staging_setup.h"

namespace orvane {
namespace {

// Bytes the reader may run ahead of the hashing, and the hashing ahead of
// the writing.
constexpr std::uint64_t kLookahead = 32 * kReadChunk;

// Suffix of every temporary file's name; only ever grows while the process lives.
std::atomic<std::uint64_t> restore_temp_counter{0};

// The temporary file's prefix: "." + dest's name + ".restore-tmp.", with
// dest's name cut (at a character's start) where the clock and counter
// after it would make the whole too long for a name, so that every name
// dest may have can be restored.
std::string temp_prefix(const std::filesystem::path& dest) {
  // 255 bytes is the longest name of the common file systems; the clock and
  // counter take at most 41 more.
  constexpr std::size_t kNameMax = 255;
  constexpr std::size_t kSuffixMax = 41;
  constexpr char kMarker[] = ".restore-tmp.";
  std::string name = os::to_utf8(dest.filename());
  const std::size_t room = kNameMax - kSuffixMax - (sizeof(kMarker) - 1) - 1;
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + kMarker;
}

// The failure nearest the start of the file wins, as in one pass; a stop
// wins over every failure.
class FirstFailure {
 public:
  void record(std::uint64_t offset, std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (is_stop(failure)) {
      stopped_ = true;
      failure_ = failure;
    } else if (!failure_ || offset < offset_) {
      offset_ = offset;
      failure_ = failure;
    }
  }
  bool any() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_ != nullptr;
  }
  void rethrow_if_any() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // The type behind an exception_ptr shows only when it is rethrown and caught.
  static bool is_stop(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CallStopped&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  std::mutex mutex_;
  std::uint64_t offset_ = 0;
  std::exception_ptr failure_;
  bool stopped_ = false;
};

// Where the restored bytes go before they are checked.
struct Destination {
  std::filesystem::path path;
  std::string path_text;
  PendingFile temp;
  std::string write_failure;  // what a failed write or flush says
  // A network or FUSE client sends each direct write alone and waits for it,
  // past the write-behind that gathers ordinary ones: one writer loses there.
  bool direct = true;

  void write_failed() const {
    // Saved first, as building the path text may change errno.
    const int err = errno;
    throw_os_error(write_failure, err, os::to_utf8(temp.path()));
  }
};

// One thread for everything: reads, hashes each object and the whole side by
// side in the two-stream kernel, writes through the cache.
std::string restore_inline(const std::vector<RestorePart>& parts, const std::filesystem::path& objects_dir,
                           Destination& dest, const CallProgress& progress) {
  PairedSha256 hashes;
  DirectWriter writer;
  writer.begin(dest.temp.file(), false);
  const ReadBuffer buffer = make_read_buffer(kReadChunk);
  for (const RestorePart& part : parts) {
    InputFile file = open_object(objects_dir, part);
    file.report_to(progress);
    for (PieceReader pieces(file, 0, part.size); !pieces.done();) {
      const std::uint64_t at = pieces.offset();
      const std::size_t want = pieces.next_size();
      const std::size_t n = pieces.read(buffer.get());
      if (n < want) throw_read_short(file, objects_dir, part, at + n);
      hashes.update_both(buffer.get(), n);
      if (!writer.write(buffer.get(), n)) dest.write_failed();
    }
    progress.poll();
    const std::string got = hashes.finish_part();
    if (got != part.hash) throw_damaged_part(objects_dir, part.hash, "its bytes hash to " + got);
  }
  if (!writer.finish()) dest.write_failed();
  return hashes.finish_whole();
}

// The next piece of an object read into a block of its own; the reader's
// hold on the block goes when the piece does.
struct ReadPiece {
  ReadPiece(BlockPool& pool, PieceReader& pieces, InputFile& file, const std::filesystem::path& objects_dir,
            const RestorePart& part)
      : pool(pool), block(pool.acquire()) {
    try {
      const std::uint64_t at = pieces.offset();
      const std::size_t want = pieces.next_size();
      size = pieces.read(BlockPool::data(block));
      if (size < want) throw_read_short(file, objects_dir, part, at + size);
    } catch (...) {
      pool.release(block);  // no destructor runs for a constructor that throws
      throw;
    }
  }
  ReadPiece(const ReadPiece&) = delete;
  ReadPiece& operator=(const ReadPiece&) = delete;
  ~ReadPiece() { pool.release(block); }

  BlockPool& pool;
  ReadBlock* const block;
  std::size_t size = 0;
};

// The writer thread of both threaded arrangements: the bytes in file order
// into dest's temporary file, each block given back once written.
void write_parts(PartQueue& to_write, BlockPool& blocks, Destination& dest, FirstFailure& failures) {
  DirectWriter writer;
  writer.begin(dest.temp.file(), dest.direct);
  std::uint64_t written = 0;
  try {
    PartMessage m;
    while (to_write.take(m)) {
      const bool ok = writer.write(m.span.data(), m.span.size());
      blocks.release(m.span.block);
      if (!ok) dest.write_failed();
      written += m.span.size();
    }
    if (!to_write.dropped() && !writer.finish()) dest.write_failed();
  } catch (...) {
    failures.record(written, std::current_exception());
    to_write.fail(std::current_exception());
  }
  to_write.drop();
}

// The call's thread reads the objects in file order, a helper thread hashes
// them, and a writer thread writes the bytes past the page cache where the
// file system allows it, so that neither the reads nor a disk's writes wait
// for the hashing. Where the backend hashes two streams at once, the helper
// hashes each object and the whole side by side; elsewhere the reader hashes
// the whole.
class ThreadedRestore {
 public:
  ThreadedRestore(const std::vector<RestorePart>& parts, const std::filesystem::path& objects_dir, Destination& dest,
                  const CallProgress& progress)
      : parts_(parts),
        objects_dir_(objects_dir),
        dest_(dest),
        progress_(progress),
        paired_(current_backend().two_streams_at_once),
        to_hash_(blocks_, kLookahead),
        to_write_(blocks_, kLookahead) {}

  std::string run() {
    std::thread writer([this] { write_all(); });
    std::thread helper;
    try {
      helper = std::thread([this] { hash_objects(); });
    } catch (...) {
      // The writer is already waiting on its queue. It must be closed and joined before the
      // exception leaves, since destroying a joinable std::thread terminates the process.
      to_write_.close(false);
      writer.join();
      throw;
    }
    bool drain = true;
    try {
      read_all();
    } catch (const CallStopped&) {
      failures_.record(0, std::current_exception());
      drain = false;
    } catch (...) {
      // Draining goes on after such a failure: if part 5 cannot be opened while part 3 is still
      // queued, a bad hash in part 3 is still found and wins. A helper's failure rethrown by the
      // queue also lands here, but was recorded before at the same or a lower offset.
      failures_.record(reading_at_, std::current_exception());
    }
    // Closing this queue ends the helper, which closes the writer's queue in turn, so the joins
    // follow that order. The failures and the hashers are read only once both threads are done.
    to_hash_.close(drain);
    helper.join();
    writer.join();
    failures_.rethrow_if_any();
    return paired_ ? hashes_.finish_whole() : whole_.final_hex();
  }

 private:
  void post(PartMessage::Kind kind, std::size_t index) {
    PartMessage m;
    m.kind = kind;
    // For these messages `offset` carries the index of the part, not a position in the file.
    m.offset = index;
    to_hash_.post(std::move(m));
  }

  void read_all() {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      const RestorePart& part = parts_[i];
      reading_at_ = part.offset;
      InputFile file = open_object(objects_dir_, part);
      file.report_to(progress_);
      post(PartMessage::kBegin, i);
      for (PieceReader pieces(file, 0, part.size); !pieces.done();) {
        to_hash_.wait_for_room();
        const ReadPiece piece(blocks_, pieces, file, objects_dir_, part);
        ReadBlock* const block = piece.block;
        const std::size_t n = piece.size;
        if (!paired_) whole_.update(BlockPool::data(block), n);
        blocks_.hold(block);  // the message's hold
        PartMessage bytes;
        bytes.kind = PartMessage::kBytes;
        bytes.span = {block, 0, n};
        to_hash_.post(std::move(bytes));
      }
      post(PartMessage::kEnd, i);
    }
  }

  void hash_objects() {
    std::unique_ptr<Sha256> hash;
    std::size_t index = 0;
    bool drain = true;
    try {
      PartMessage m;
      while (to_hash_.take(m)) {
        switch (m.kind) {
          case PartMessage::kBegin:
            index = static_cast<std::size_t>(m.offset);
            if (!paired_) hash = std::make_unique<Sha256>();
            break;
          case PartMessage::kBytes:
            if (paired_) {
              hashes_.update_both(m.span.data(), m.span.size());
            } else {
              hash->update(m.span.data(), m.span.size());
            }
            to_write_.wait_for_room();
            to_write_.post(std::move(m));  // the hold goes with it
            break;
          case PartMessage::kEnd: {
            const std::string got = paired_ ? hashes_.finish_part() : hash->final_hex();
            if (got != parts_[index].hash) {
              throw_damaged_part(objects_dir_, parts_[index].hash, "its bytes hash to " + got);
            }
            break;
          }
          case PartMessage::kSkip:  // never posted: the parts cover every byte
            break;
        }
      }
    } catch (...) {
      failures_.record(parts_[index].offset, std::current_exception());
      to_hash_.fail(std::current_exception());
      drain = false;
    }
    to_hash_.drop();
    // After a stop nothing more is worth writing.
    to_write_.close(drain && !to_hash_.dropped());
  }

  void write_all() { write_parts(to_write_, blocks_, dest_, failures_); }

  const std::vector<RestorePart>& parts_;
  const std::filesystem::path& objects_dir_;
  Destination& dest_;
  const CallProgress& progress_;
  const bool paired_;
  // Declared before the queues and so destroyed after them, as their destructors give holds back
  // to this pool.
  BlockPool blocks_;
  PartQueue to_hash_;
  PartQueue to_write_;
  // The helper's, both streams; or the reader's, the whole file's alone.
  PairedSha256 hashes_;
  Sha256 whole_;
  // Touched only by the thread that calls run(), so it needs no lock.
  std::uint64_t reading_at_ = 0;
  FirstFailure failures_;
};

// With workers to spare the restore runs at the speed of the one chain it
// cannot split, the whole file's hash: that runs alone as one stream on a
// thread of its own, each object is checked against its id on the pool, and
// a writer thread writes, all three fed by the call's thread reading the
// objects in file order.
class ChainRestore {
 public:
  ChainRestore(const std::vector<RestorePart>& parts, const std::filesystem::path& objects_dir, Destination& dest,
               const CallProgress& progress, ThreadPool& pool)
      : parts_(parts),
        objects_dir_(objects_dir),
        dest_(dest),
        progress_(progress),
        to_whole_(blocks_, kLookahead),
        to_write_(blocks_, kLookahead),
        checks_(
            pool, blocks_, kLookahead,
            [this](const CheckedObject& object, const std::string& got) {
              throw_damaged_part(objects_dir_, object.id, "its bytes hash to " + got);
            },
            [this](std::uint64_t offset, std::exception_ptr failure) { failures_.record(offset, failure); }) {}

  std::string run() {
    std::thread writer([this] { write_all(); });
    std::thread whole;
    try {
      whole = std::thread([this] { hash_whole(); });
    } catch (...) {
      to_write_.close(false);
      writer.join();
      throw;
    }
    try {
      read_all();
    } catch (const CallStopped&) {
      failures_.record(0, std::current_exception());
    } catch (...) {
      failures_.record(reading_at_, std::current_exception());
    }
    // Once something failed, nothing more is worth hashing or writing.
    checks_.finish();
    const bool drain = !failures_.any();
    to_whole_.close(drain);
    to_write_.close(drain);
    whole.join();
    writer.join();
    failures_.rethrow_if_any();
    return whole_.final_hex();
  }

 private:
  void read_all() {
    for (const RestorePart& part : parts_) {
      reading_at_ = part.offset;
      InputFile file = open_object(objects_dir_, part);
      file.report_to(progress_);
      checks_.begin({part.hash, part.size, part.offset});
      for (PieceReader pieces(file, 0, part.size); !pieces.done();) {
        // A failed check stops the reading; the objects before it still
        // finish, since one of them may have failed as well.
        if (failures_.any()) return;
        to_whole_.wait_for_room();
        to_write_.wait_for_room();
        const ReadPiece piece(blocks_, pieces, file, objects_dir_, part);
        ReadBlock* const block = piece.block;
        const std::size_t n = piece.size;
        const Span span{block, 0, n};
        post(to_whole_, span);
        post(to_write_, span);
        blocks_.hold(block);  // the checks' hold
        checks_.bytes(span);
      }
      checks_.end();
      if (failures_.any()) return;
    }
  }

  void post(PartQueue& queue, const Span& span) {
    blocks_.hold(span.block);  // the message's hold
    PartMessage bytes;
    bytes.kind = PartMessage::kBytes;
    bytes.span = span;
    queue.post(std::move(bytes));
  }

  void hash_whole() {
    PartMessage m;
    while (to_whole_.take(m)) {
      whole_.update(m.span.data(), m.span.size());
      blocks_.release(m.span.block);
    }
    to_whole_.drop();
  }

  void write_all() { write_parts(to_write_, blocks_, dest_, failures_); }

  const std::vector<RestorePart>& parts_;
  const std::filesystem::path& objects_dir_;
  Destination& dest_;
  const CallProgress& progress_;
  FirstFailure failures_;
  BlockPool blocks_;
  PartQueue to_whole_;
  PartQueue to_write_;
  ObjectChecks checks_;
  Sha256 whole_;  // the whole-file thread's
  std::uint64_t reading_at_ = 0;
};

}  // namespace

bool is_object_id(const std::string& id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_object_id(const std::string& id, const char* what) {
  if (!is_object_id(id)) {
    throw std::invalid_argument(std::string(what) + " is not 64 lowercase hexadecimal digits: '" + id + "'");
  }
}

std::vector<RestorePart> order_parts(std::vector<RestorePart> parts) {
  for (const RestorePart& part : parts) check_object_id(part.hash, "Object id");
  std::stable_sort(parts.begin(), parts.end(), [](const RestorePart& a, const RestorePart& b) {
    // At equal offsets an empty part comes before the one with bytes.
    return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
  });
  std::uint64_t covered = 0;  // [0, covered) so far
  for (const RestorePart& part : parts) {
    // Empty parts cover nothing and may have any offset, but they stay in the list, so their
    // objects are checked too.
    if (part.size == 0) continue;
    // After a part covering 0 to 10, one at 12 leaves a gap at 10 and one at 8 overlaps at 8.
    if (part.offset > covered) {
      throw std::invalid_argument("Parts leave a gap at offset " + std::to_string(covered));
    }
    if (part.offset < covered) throw std::invalid_argument("Parts overlap at offset " + std::to_string(part.offset));
    // Compared by subtraction, because offset + size could wrap around and pass as a small number.
    if (part.size > ~std::uint64_t{0} - part.offset) {
      throw std::invalid_argument("Part at offset " + std::to_string(part.offset) + " ends past 2**64 - 1");
    }
    covered = part.offset + part.size;
  }
  return parts;
}

void throw_damaged_part(const std::filesystem::path& objects_dir, const std::string& id, const std::string& what) {
  throw_damaged_object(id, os::to_utf8(object_path(objects_dir, id)), what);
}

namespace {

// An object that a collector has renamed aside for its second look is
// still the store's until it decides: read from there, its bytes checked
// as always. Then the object's own name once more, in case it came back.
bool open_set_aside(const std::filesystem::path& objects_dir, const std::string& id, InputFile& file) {
  const std::filesystem::path shard = object_path(objects_dir, id).parent_path();
  for (const std::string& name : asides_of(shard, id.substr(2))) {
    if (file.open(shard / os::from_utf8(name), false)) return true;
  }
  return file.open(object_path(objects_dir, id), false);
}

}  // namespace

InputFile open_object(const std::filesystem::path& objects_dir, const RestorePart& part) {
  const std::filesystem::path path = object_path(objects_dir, part.hash);
  InputFile file;
  if (!file.open(path, false) && !(errno == ENOENT && open_set_aside(objects_dir, part.hash, file))) {
    const int err = errno;
    const std::string path_text = os::to_utf8(path);
    if (err == ENOENT) throw OsError("Object not found: " + part.hash + " at " + path_text, ENOENT, path_text);
    if (err == ELOOP || err == EISDIR || err == ENXIO) throw_damaged_part(objects_dir, part.hash, "not a regular file");
    throw_os_error("Cannot open object " + part.hash + " at " + path_text, err, path_text);
  }
  if (!file.info().regular) throw_damaged_part(objects_dir, part.hash, "not a regular file");
  if (file.info().size != part.size) {
    throw_damaged_part(objects_dir, part.hash,
                       "size " + std::to_string(file.info().size) + ", expected " + std::to_string(part.size));
  }
  return file;
}

void throw_read_short(const InputFile& file, const std::filesystem::path& objects_dir, const RestorePart& part,
                      std::uint64_t done) {
  if (file.error() != 0) {
    const std::string path_text = os::to_utf8(object_path(objects_dir, part.hash));
    throw_os_error("Read error in object " + part.hash + " at " + path_text, file.error(), path_text);
  }
  throw_damaged_part(objects_dir, part.hash,
                     "ended after " + std::to_string(done) + " of " + std::to_string(part.size) + " bytes");
}

namespace {

// Each look is a few system calls: a file cut small has thousands of
// objects, looked at on the pool where there are that many.
constexpr std::size_t kPooledLooksMin = 256;

// open_object for each part, the first failure in list order thrown.
void look_at_objects(const std::filesystem::path& objects_dir, const std::vector<const RestorePart*>& looks,
                     const CallProgress& progress) {
  const std::shared_ptr<ThreadPool> pool = looks.size() < kPooledLooksMin ? nullptr : shared_pool(0);
  if (!pool || pool->worker_count() < 2) {
    for (const RestorePart* part : looks) {
      open_object(objects_dir, *part);
      progress.poll();
    }
    return;
  }
  run_lane_batches<bool>(
      *pool, looks.size(), looks.size(), [](std::uint64_t) { return 1; }, progress,
      [&](const LaneBatch& batch) -> std::function<bool(const BatchStop&)> {
        return [&objects_dir, &looks, batch](const BatchStop& stop) {
          for (std::size_t i = 0; i < batch.count; ++i) {
            if (stop()) return false;
            open_object(objects_dir, *looks[batch.first + i]);
          }
          return true;
        };
      },
      [](const LaneBatch&, bool&&) {});
}

}  // namespace

StoredParts find_stored_parts(std::vector<RestorePart> parts, const std::string& objects_dir_text,
                              const CallProgress& progress) {
  StoredParts stored;
  stored.parts = order_parts(std::move(parts));
  stored.objects_dir = native_path(objects_dir_text);
  for (const RestorePart& part : stored.parts) stored.size += part.size;
  std::map<std::string, std::uint64_t> seen;
  std::vector<const RestorePart*> looks;
  for (const RestorePart& part : stored.parts) {
    const auto found = seen.find(part.hash);
    if (found == seen.end() || found->second != part.size) {
      looks.push_back(&part);
      seen.emplace(part.hash, part.size);
    }
  }
  look_at_objects(stored.objects_dir, looks, progress);
  return stored;
}

PreparedRestore prepare_restore(std::vector<RestorePart> parts, const std::string& objects_dir_text,
                                const std::string& dest_text, const std::optional<std::string>& whole_hash,
                                const CallProgress& progress) {
  if (whole_hash) check_object_id(*whole_hash, "whole_hash");
  // Every part against its object before a byte is written.
  StoredParts stored = find_stored_parts(std::move(parts), objects_dir_text, progress);
  parts = std::move(stored.parts);
  const std::filesystem::path& objects_dir = stored.objects_dir;
  Destination dest;
  dest.path = native_path(dest_text);
  dest.path_text = dest_text;
  RestoredFile result;
  result.size = stored.size;
  // A link at dest is replaced, whatever it points to.
  os::FileInfo existing;
  if (os::stat_link(dest.path, existing) && existing.directory) {
    throw OsError("Cannot restore over a directory: " + dest_text, EISDIR, dest_text);
  }

  std::filesystem::path dir = dest.path.parent_path();
  if (dir.empty()) dir = ".";
  dest.temp = PendingFile(dir, temp_prefix(dest.path), &restore_temp_counter, false);
  if (!dest.temp.is_open()) {
    const std::string temp_text = os::to_utf8(dest.temp.path());
    throw_os_error("Cannot open temporary file for " + dest_text + ": " + temp_text, dest.temp.open_error(), temp_text);
  }
  dest.write_failure = "Failed writing to " + os::to_utf8(dest.temp.path());
  dest.direct = !os::shared_file_system(dir);

  if (staging_is_threaded(result.size)) {
    // The chain needs cores for the pool's work beside the whole file's:
    // with two, the paired kernel on one helper does more.
    const std::shared_ptr<ThreadPool> pool = shared_pool(0);
    if (pool->worker_count() > 2 && usable_cpus() > 2) {
      result.whole_hash = ChainRestore(parts, objects_dir, dest, progress, *pool).run();
    } else {
      result.whole_hash = ThreadedRestore(parts, objects_dir, dest, progress).run();
    }
  } else {
    result.whole_hash = restore_inline(parts, objects_dir, dest, progress);
  }
  if (whole_hash && result.whole_hash != *whole_hash) {
    throw IntegrityError("Restored file hashes to " + result.whole_hash + ", expected " + *whole_hash,
                         {{}, {}, *whole_hash, result.whole_hash});
  }
  dest.temp.make_durable_polled(dest.path, dest.write_failure, [&progress] { progress.poll(); });
  progress.poll();

  PreparedRestore prepared;
  prepared.temp_ = std::move(dest.temp);
  prepared.dest_ = std::move(dest.path);
  prepared.dir_ = std::move(dir);
  prepared.dest_text_ = dest_text;
  prepared.result_ = std::move(result);
  return prepared;
}

RestoredFile PreparedRestore::commit() {
  temp_.replace(dest_, "Failed to replace " + dest_text_);
  DirectoryFlushes directories;
  directories.add(dir_);
  directories.flush();
  return result_;
}

RestoredFile restore_file(std::vector<RestorePart> parts, const std::string& objects_dir_text,
                          const std::string& dest_text, const std::optional<std::string>& whole_hash,
                          const CallProgress& progress) {
  return prepare_restore(std::move(parts), objects_dir_text, dest_text, whole_hash, progress).commit();
}

}  // namespace orvane

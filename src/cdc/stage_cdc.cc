#include "cdc/stage_cdc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "cdc/gear_cutter.h"
#include "io/file_io.h"
#include "io/read_buffer.h"
#include "sha256/sha256_paired.h"
#include "store/object_store.h"

namespace orvane {
namespace {

constexpr std::uint64_t kChunkReserve = 8388608;
constexpr std::size_t kAlign = 64;

std::size_t round_up(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Holds the chunk in progress. Reads land straight behind it, so a byte is
// copied again only when a chunk ends inside a read: the rest of that read
// moves to the front. Every read target starts on a cache line boundary.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::uint64_t max_chunk)
      : capacity_(round_up(static_cast<std::size_t>(std::min(max_chunk, kChunkReserve)) + kReadChunk + kAlign)),
        data_(make_read_buffer(capacity_)) {}

  // Where the next read of up to kReadChunk bytes goes.
  std::uint8_t* read_target() {
    if (end_ + kReadChunk > capacity_) grow(end_ + kReadChunk);
    return data_.get() + end_;
  }
  void add_read(std::size_t n) { end_ += n; }

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t begin() const { return begin_; }  // first byte of the chunk in progress
  std::size_t end() const { return end_; }
  void start_chunk_at(std::size_t at) { begin_ = at; }
  void clear() { begin_ = end_ = 0; }

  // Moves the chunk in progress to the front, its end on a cache line.
  void compact() {
    const std::size_t length = end_ - begin_;
    const std::size_t front = (kAlign - length % kAlign) % kAlign;
    std::memmove(data_.get() + front, data_.get() + begin_, length);
    begin_ = front;
    end_ = front + length;
  }

 private:
  // Only chunks longer than the reserve get here (max_chunk above 8 MiB,
  // or a file that grew past its measured size), up to the memory cap.
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max(2 * capacity_, round_up(needed));
    ReadBuffer bigger = make_read_buffer(capacity);
    std::memcpy(bigger.get(), data_.get(), end_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::size_t capacity_;
  ReadBuffer data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Suffix of every ".chunk-tmp." name; only ever grows while the process lives.
std::atomic<std::uint64_t> chunk_temp_counter{0};

// Publishes each finished chunk (skipped when the store already has it)
// and records it. A chunk that outgrows the memory cap continues in a
// temporary file in the store and is published from there.
class Publisher {
 public:
  Publisher(const std::string& path_text, std::filesystem::path objects_dir, StagingResult& result)
      : path_text_(path_text), objects_dir_(std::move(objects_dir)), result_(result) {}

  // Moves the chunk's bytes held in memory to its temporary file.
  void spill(const std::uint8_t* data, std::size_t size) {
    if (!spilling_) {
      spilling_ = true;
      TempFile created = create_temp_file(objects_dir_, kChunkTempPrefix, &chunk_temp_counter);
      open_error_ = created.fd < 0 ? errno : 0;
      tried_ = created.path;
      // Without a temporary file (a read-only store, say) the chunk is still
      // hashed: the call only fails if its object turns out to be missing.
      temp_.reset(std::move(created));
    }
    if (temp_.fd() >= 0 && !temp_.write_all(data, size)) throw write_failed(errno);
    spilled_ += size;
  }

  // The chunk ends with `size` bytes in memory after whatever was spilled.
  void publish(std::string id, const std::uint8_t* data, std::size_t size) {
    StagedPart part;
    part.name = id;
    part.hash = std::move(id);
    part.size = spilled_ + size;
    part.offset = next_offset_;
    part.written = spilling_ ? publish_spilled(part.hash, data, size, part.size)
                             : publish_object(objects_dir_, part.hash, data, size);
    if (part.written) result_.bytes_written += part.size;
    next_offset_ += part.size;
    result_.parts.push_back(std::move(part));
  }

 private:
  bool publish_spilled(const std::string& id, const std::uint8_t* data, std::size_t size, std::uint64_t total) {
    if (temp_.fd() >= 0 && size > 0 && !temp_.write_all(data, size)) throw write_failed(errno);
    bool written = false;
    // An object already stored makes the copy worthless: dropped unflushed.
    if (object_present(object_path(objects_dir_, id), total)) {
      temp_.discard();
    } else if (temp_.fd() < 0) {
      throw std::runtime_error(with_reason("Cannot open temp staging file: " + tried_.string(), open_error_));
    } else {
      if (!temp_.sync_and_close()) throw write_failed(errno);
      written = commit_object_file(temp_.release(), id, objects_dir_, total);
    }
    spilling_ = false;
    spilled_ = 0;
    return written;
  }

  std::runtime_error write_failed(int error) const {
    return std::runtime_error(with_reason(
        "Failed writing temp staging file for chunk at offset " + std::to_string(next_offset_) + " in " + path_text_,
        error));
  }

  const std::string& path_text_;
  std::filesystem::path objects_dir_;
  StagingResult& result_;
  std::uint64_t next_offset_ = 0;
  bool spilling_ = false;
  std::uint64_t spilled_ = 0;
  OwnedTempFile temp_;
  int open_error_ = 0;
  std::filesystem::path tried_;
};

}  // namespace

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk, const CallProgress& progress) {
  return stage_cdc(path_text, objects_dir_text, min_chunk, avg_chunk, max_chunk, kChunkMemoryCap, progress);
}

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk, std::size_t memory_cap,
                        const CallProgress& progress) {
  const auto path = native_path(path_text);
  const auto objects_dir = native_path(objects_dir_text);
  if (!path_exists(path)) throw std::runtime_error("File not found: " + path_text);
  check_chunk_sizes(min_chunk, avg_chunk, max_chunk);
  std::filesystem::create_directories(objects_dir);
  const std::uint64_t size = std::filesystem::file_size(path);
  InputFile file;
  if (!file.open(path)) throw std::runtime_error("Cannot open file: " + path_text);
  file.report_to(progress);
  file.advise_sequential();

  CdcCutter cutter(min_chunk, avg_chunk, max_chunk, size);
  PairedSha256 hashes;  // the whole file, and the chunk in progress
  ChunkBuffer chunk(max_chunk);
  StagingResult result;
  Publisher publisher(path_text, objects_dir, result);
  for (;;) {
    const std::size_t n = file.read(chunk.read_target(), kReadChunk);
    std::size_t at = chunk.end();
    chunk.add_read(n);
    bool cut = false;
    while (at < chunk.end()) {
      const CdcCutter::Scan s = cutter.scan(chunk.data() + at, chunk.end() - at);
      hashes.update_both(chunk.data() + at, s.consumed);
      at += s.consumed;
      if (s.boundary) {
        publisher.publish(hashes.finish_part(), chunk.data() + chunk.begin(), at - chunk.begin());
        chunk.start_chunk_at(at);
        cut = true;
      }
    }
    if (n < kReadChunk) break;
    if (chunk.end() - chunk.begin() >= memory_cap) {
      publisher.spill(chunk.data() + chunk.begin(), chunk.end() - chunk.begin());
      chunk.clear();
    } else if (cut) {
      chunk.compact();
    }
  }
  // Never publish the bytes before a failed read as if they were the end.
  if (file.error() != 0) throw std::runtime_error(read_error_message(path_text, file.error()));
  publisher.publish(hashes.finish_part(), chunk.data() + chunk.begin(), chunk.end() - chunk.begin());
  result.whole_hash = hashes.finish_whole();
  return result;
}

}  // namespace orvane

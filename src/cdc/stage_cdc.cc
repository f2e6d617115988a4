#include "cdc/stage_cdc.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cdc/dual_sha256.h"
#include "cdc/gear_cutter.h"
#include "cdc/read_buffer.h"
#include "filehash/file_io.h"
#include "store/object_store.h"

namespace orvane {
namespace {

constexpr std::uint64_t kChunkReserve = 8388608;

// The bytes of the chunk in progress and where it starts.
class ChunkStager {
 public:
  ChunkStager(std::filesystem::path objects_dir, std::uint64_t max_chunk) : objects_dir_(std::move(objects_dir)) {
    bytes_.reserve(static_cast<std::size_t>(std::min(max_chunk, kChunkReserve)));
  }

  void add(const std::uint8_t* data, std::size_t length) { bytes_.insert(bytes_.end(), data, data + length); }

  // Publishes the chunk under its digest (skipped when the store already
  // has it) and starts the next one.
  void finish(std::string id, StagingResult& result) {
    StagedPart part;
    part.name = id;
    part.hash = std::move(id);
    part.size = bytes_.size();
    part.offset = next_offset_;
    part.written = publish_object(objects_dir_, part.hash, bytes_.data(), bytes_.size());
    if (part.written) result.bytes_written += part.size;
    next_offset_ += part.size;
    result.parts.push_back(std::move(part));
    bytes_.clear();
  }

 private:
  std::filesystem::path objects_dir_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t next_offset_ = 0;
};

}  // namespace

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk) {
  const auto path = native_path(path_text);
  const auto objects_dir = native_path(objects_dir_text);
  if (!path_exists(path)) throw std::runtime_error("File not found: " + path_text);
  check_chunk_sizes(min_chunk, avg_chunk, max_chunk);
  std::filesystem::create_directories(objects_dir);
  const std::uint64_t size = std::filesystem::file_size(path);
  InputFile file;
  if (!file.open(path)) throw std::runtime_error("Cannot open file: " + path_text);
  file.advise_sequential();

  CdcCutter cutter(min_chunk, avg_chunk, max_chunk, size);
  DualSha256 hashes;  // first: the whole file, second: the chunk in progress
  ChunkStager chunk(objects_dir, max_chunk);
  StagingResult result;
  const ReadBuffer buffer = make_read_buffer(kReadChunk);
  for (;;) {
    const std::size_t n = file.read(buffer.get(), kReadChunk);
    for (std::size_t done = 0; done < n;) {
      const CdcCutter::Scan s = cutter.scan(buffer.get() + done, n - done);
      hashes.update(buffer.get() + done, s.consumed);
      chunk.add(buffer.get() + done, s.consumed);
      done += s.consumed;
      if (s.boundary) chunk.finish(hashes.finish_second(), result);
    }
    if (n < kReadChunk) break;
  }
  // Never publish the bytes before a failed read as if they were the end.
  if (file.error() != 0) throw std::runtime_error(read_error_message(path_text, file.error()));
  chunk.finish(hashes.finish_second(), result);
  result.whole_hash = hashes.finish_first();
  return result;
}

}  // namespace orvane

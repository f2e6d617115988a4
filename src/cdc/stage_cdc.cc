#include "cdc/stage_cdc.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cdc/gear_cutter.h"
#include "cdc/read_buffer.h"
#include "filehash/file_io.h"
#include "sha256/sha256.h"
#include "store/object_store.h"

namespace orvane {
namespace {

constexpr std::uint64_t kChunkReserve = 8388608;

// The chunk in progress: its bytes, its hasher and where it starts.
class ChunkStager {
 public:
  ChunkStager(std::filesystem::path objects_dir, std::uint64_t max_chunk) : objects_dir_(std::move(objects_dir)) {
    bytes_.reserve(static_cast<std::size_t>(std::min(max_chunk, kChunkReserve)));
  }

  void add(const std::uint8_t* data, std::size_t length) {
    hasher_.update(data, length);
    bytes_.insert(bytes_.end(), data, data + length);
  }

  // Publishes the chunk (skipped when the store already has it) and starts
  // the next one.
  void finish(StagingResult& result) {
    StagedPart part;
    part.hash = hasher_.final_hex();
    part.name = part.hash;
    part.size = bytes_.size();
    part.offset = next_offset_;
    part.written = publish_object(objects_dir_, part.hash, bytes_.data(), bytes_.size());
    if (part.written) result.bytes_written += part.size;
    next_offset_ += part.size;
    result.parts.push_back(std::move(part));
    bytes_.clear();
    hasher_ = Sha256();
  }

 private:
  std::filesystem::path objects_dir_;
  std::vector<std::uint8_t> bytes_;
  Sha256 hasher_;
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
  Sha256 whole;
  ChunkStager chunk(objects_dir, max_chunk);
  StagingResult result;
  const ReadBuffer buffer = make_read_buffer(kReadChunk);
  for (;;) {
    const std::size_t n = file.read(buffer.get(), kReadChunk);
    if (n > 0) whole.update(buffer.get(), n);
    for (std::size_t done = 0; done < n;) {
      const CdcCutter::Scan s = cutter.scan(buffer.get() + done, n - done);
      chunk.add(buffer.get() + done, s.consumed);
      done += s.consumed;
      if (s.boundary) chunk.finish(result);
    }
    if (n < kReadChunk) break;
  }
  // Never publish the bytes before a failed read as if they were the end.
  if (file.error() != 0) throw std::runtime_error(read_error_message(path_text, file.error()));
  chunk.finish(result);
  result.whole_hash = whole.final_hex();
  return result;
}

}  // namespace orvane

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
#include "store/object_store.h"
#include "store/staging_pipeline.h"

namespace orvane {
namespace {

// Suffix of every ".chunk-tmp." name; only ever grows while the process lives.
std::atomic<std::uint64_t> chunk_temp_counter{0};

std::string chunk_at(std::uint64_t offset) { return "chunk at offset " + std::to_string(offset); }

}  // namespace

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk, const CallProgress& progress) {
  return stage_cdc(path_text, objects_dir_text, min_chunk, avg_chunk, max_chunk, kChunkMemoryCap, progress);
}

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk, std::size_t memory_cap,
                        const CallProgress& progress) {
  const auto objects_dir = native_path(objects_dir_text);
  const auto path = existing_input(path_text);
  check_chunk_sizes(min_chunk, avg_chunk, max_chunk);
  std::filesystem::create_directories(objects_dir);
  const std::uint64_t size = std::filesystem::file_size(path);
  InputFile file = open_input(path, path_text);
  file.report_to(progress);
  file.advise_sequential();

  CdcCutter cutter(min_chunk, avg_chunk, max_chunk, size);
  StagingResult result;
  // A chunk that outgrows the memory cap continues in a temporary file.
  StagingPipeline pipeline({objects_dir, path_text, kChunkTempPrefix, &chunk_temp_counter,
                            memory_cap > 0 ? memory_cap - 1 : 0, staging_is_threaded(size)},
                           result);
  result.whole_hash = pipeline.run([&](StagingPipeline& p) {
    std::uint64_t start = 0;  // of the chunk in progress
    std::uint64_t pos = 0;    // bytes read so far
    p.begin_part(chunk_at(start));
    for (PieceReader pieces(file, 0);;) {
      StagingPipeline::Block* block = p.block();
      const std::uint8_t* data = p.data(block);
      const std::size_t want = pieces.next_size();
      const std::size_t n = pieces.read(p.data(block));
      std::size_t from = 0;
      for (std::size_t at = 0; at < n;) {
        const CdcCutter::Scan s = cutter.scan(data + at, n - at);
        at += s.consumed;
        if (s.boundary) {
          p.add(block, from, at);
          p.end_part(std::nullopt, start);
          start = pos + at;
          from = at;
          p.begin_part(chunk_at(start));
        }
      }
      p.add(block, from, n);
      p.release(block);
      pos += n;
      if (n < want) break;
    }
    // Never publish the bytes before a failed read as if they were the end.
    if (file.error() != 0) throw std::runtime_error(read_error_message(path_text, file.error()));
    p.end_part(std::nullopt, start);
  });
  return result;
}

}  // namespace orvane

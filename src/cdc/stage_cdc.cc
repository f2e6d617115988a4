#include "cdc/stage_cdc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "cdc/gear_cutter.h"
#include "cdc/parallel_cuts.h"
#include "cdc/stretch_ahead.h"
#include "io/file_io.h"
#include "os/platform.h"
#include "pool/shared_pool.h"
#include "pool/thread_pool.h"
#include "store/object_freshening.h"
#include "store/staging_pipeline.h"

namespace orvane {
namespace {

// The gear cutter finds the chunks, on the reader's side or the helper's;
// a large file's stretches are cut ahead on the pool while the reader reads.
class ChunkCutter final : public PartCutter {
 public:
  ChunkCutter(std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk, std::uint64_t size)
      : cutter_(min_chunk, avg_chunk, max_chunk, size) {
    const std::uint64_t stretch = ahead_stretch_bytes(cutter_, size);
    // The first stretch and the last two are cut as they come: the parts'
    // hashing then starts at once and ends right after the whole file's.
    if (stretch > 0 && size / stretch >= 4) ahead_ = {stretch, stretch, size - 2 * stretch};
  }
  Scan scan(const std::uint8_t* data, std::size_t length) override {
    const CdcCutter::Scan s = cutter_.scan(data, length);
    return {s.consumed, s.boundary};
  }
  std::string describe(std::uint64_t offset) const override { return "chunk at offset " + std::to_string(offset); }

  AheadSpan ahead_span() const override { return ahead_; }
  std::unique_ptr<Stretch> cut_ahead(std::vector<Piece> pieces, std::uint64_t from) override {
    if (!pool_) pool_ = shared_pool(0);
    std::vector<StretchAhead::Piece> bytes;
    bytes.reserve(pieces.size());
    for (const Piece& p : pieces) bytes.push_back({p.data, p.size});
    return std::make_unique<ChunkStretch>(cutter_, std::move(bytes), from, *pool_);
  }

 private:
  class ChunkStretch final : public Stretch {
   public:
    ChunkStretch(CdcCutter& cutter, std::vector<StretchAhead::Piece> pieces, std::uint64_t from, ThreadPool& pool)
        : cutter_(cutter), ahead_(cutter, std::move(pieces), from, pool) {}
    void join(std::vector<std::uint64_t>& cuts) override { ahead_.join(cutter_, cuts); }
    bool ready() const override { return ahead_.ready(); }

   private:
    CdcCutter& cutter_;
    StretchAhead ahead_;
  };

  CdcCutter cutter_;
  AheadSpan ahead_;
  std::shared_ptr<ThreadPool> pool_;
};

}  // namespace

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk, const CallProgress& progress) {
  return stage_cdc(path_text, objects_dir_text, min_chunk, avg_chunk, max_chunk, kChunkMemoryCap, progress);
}

StagingResult stage_cdc(const std::string& path_text, const std::string& objects_dir_text, std::uint64_t min_chunk,
                        std::uint64_t avg_chunk, std::uint64_t max_chunk, std::size_t memory_cap,
                        const CallProgress& progress) {
  const auto objects_dir = native_path(objects_dir_text);
  os::FileInfo info;
  const auto path = existing_input(path_text, info);
  check_chunk_sizes(min_chunk, avg_chunk, max_chunk);
  StagingSettings settings = prepare_staging(objects_dir, path_text, SpillKind::kChunks, progress);
  const std::uint64_t size = sized_input(path, info, path_text);
  InputFile file = open_input(path, path_text);
  file.report_to(progress);
  file.advise_sequential();

  ChunkCutter cutter(min_chunk, avg_chunk, max_chunk, size);
  // A chunk that outgrows the memory cap continues in a temporary file.
  settings.spill_above = memory_cap > 0 ? memory_cap - 1 : 0;
  settings.part_bytes = std::min<std::uint64_t>(max_chunk, memory_cap);
  settings.threaded = staging_is_threaded(size);
  settings.cutter = &cutter;
  StagingResult result;
  StagingPipeline pipeline(std::move(settings), result);
  result.whole_hash = pipeline.run([&](StagingPipeline& p) {
    p.begin_part(cutter.describe(0));
    for (PieceReader pieces(file, 0);;) {
      ReadBlock* block = p.block();
      const std::size_t want = pieces.next_size();
      const std::size_t n = pieces.read(p.data(block));
      p.add(block, 0, n);
      p.release(block);
      if (n < want) break;
    }
    // Never publish the bytes before a failed read as if they were the end.
    if (file.error() != 0) throw read_error(path_text, file.error());
    p.end_part(std::nullopt, 0);
  });
  freshen_objects(objects_dir, result.parts, progress);
  return result;
}

}  // namespace orvane

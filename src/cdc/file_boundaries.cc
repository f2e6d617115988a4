#include "cdc/file_boundaries.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cdc/gear_cutter.h"
#include "cdc/parallel_cuts.h"
#include "io/file_io.h"
#include "io/read_ahead.h"
#include "io/read_buffer.h"
#include "pool/shared_pool.h"

namespace orvane {
namespace {

// Each range read through an open of its own, so that threads never share a
// read position or an error. Any trouble only reports the range short: the
// serial pass then reads the file again and fails, or not, as it always has.
class FileStretches final : public CutInput {
 public:
  FileStretches(const std::filesystem::path& path, const CallProgress& progress) : path_(path), progress_(progress) {}

  bool each_piece(std::uint64_t from, std::uint64_t to, const Use& use) override {
    InputFile file;
    if (!file.open(path_)) return false;
    const Shelved buffer(*this);
    for (PieceReader pieces(file, from, to - from); !pieces.done();) {
      const std::size_t want = pieces.next_size();
      if (pieces.read(buffer.data) < want) return false;
      if (!use(buffer.data, want)) return true;
    }
    return true;
  }
  void scanned(std::uint64_t bytes) override { progress_.advance(bytes); }

 private:
  // Buffers go back on a shelf for the next range: a fresh one per range
  // costs page faults, and unmapping it stalls every thread of the process.
  struct Shelved {
    explicit Shelved(FileStretches& owner) : owner(owner) {
      {
        std::lock_guard<std::mutex> lock(owner.mutex_);
        if (!owner.shelf_.empty()) {
          buffer = std::move(owner.shelf_.back());
          owner.shelf_.pop_back();
        }
      }
      if (!buffer) buffer = make_read_buffer(kReadChunk);
      data = buffer.get();
    }
    ~Shelved() {
      std::lock_guard<std::mutex> lock(owner.mutex_);
      owner.shelf_.push_back(std::move(buffer));
    }
    FileStretches& owner;
    ReadBuffer buffer;
    std::uint8_t* data;
  };

  const std::filesystem::path& path_;
  CallProgress progress_;
  std::mutex mutex_;
  std::vector<ReadBuffer> shelf_;
};

}  // namespace

FileBoundaries file_boundaries(const std::string& path_text, std::uint64_t min_chunk, std::uint64_t avg_chunk,
                               std::uint64_t max_chunk, const CallProgress& progress) {
  os::FileInfo info;
  const auto path = existing_input(path_text, info);
  check_chunk_sizes(min_chunk, avg_chunk, max_chunk);

  FileBoundaries out;
  out.size = sized_input(path, info, path_text);
  out.offsets.push_back(0);
  InputFile file = open_input(path, path_text);
  file.advise_sequential();

  CdcCutter cutter(min_chunk, avg_chunk, max_chunk, out.size);
  // One thread cuts at about 4 GB/s, a fraction of what the pool hashes the
  // chunks at: a large file is cut on the pool too.
  const std::shared_ptr<ThreadPool> pool = shared_pool(0);
  if (cuts_in_parallel(cutter, out.size, pool.get())) {
    FileStretches stretches(path, progress);
    if (cut_parallel(cutter, stretches, out.size, out.offsets, pool.get())) return out;
    out.offsets.resize(1);
    cutter = CdcCutter(min_chunk, avg_chunk, max_chunk, out.size);
  }

  ReadAhead reader(file, kReadChunk);
  for (;;) {
    const ReadAhead::Block block = reader.next();
    for (std::size_t done = 0; done < block.length;) {
      const CdcCutter::Scan s = cutter.scan(block.data + done, block.length - done);
      done += s.consumed;
      if (s.boundary) out.offsets.push_back(cutter.pos());
    }
    progress.advance(block.length);
    if (block.length < kReadChunk) break;
  }
  if (reader.error() != 0) throw read_error(path_text, reader.error());
  return out;
}

}  // namespace orvane

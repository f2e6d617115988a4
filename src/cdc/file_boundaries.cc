/*
 * Reads a file block by block through one CdcCutter and collects the start offset of each chunk;
 * the cutter keeps its state between blocks, so a chunk may span several.
 */
#include "cdc/file_boundaries.h"

#include <filesystem>
#include <stdexcept>

#include "cdc/gear_cutter.h"
#include "io/file_io.h"
#include "io/read_ahead.h"

namespace orvane {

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
  ReadAhead reader(file, kReadChunk);
  for (;;) {
    const ReadAhead::Block block = reader.next();
    for (std::size_t done = 0; done < block.length;) {
      const CdcCutter::Scan s = cutter.scan(block.data + done, block.length - done);
      done += s.consumed;
      if (s.boundary) out.offsets.push_back(cutter.pos());
    }
    progress.advance(block.length);
    // Only a full block means more may follow: a file of exactly kReadChunk bytes ends on a
    // second, empty block. A short block may also come from a failed read, hence the error check
    // after the loop.
    if (block.length < kReadChunk) break;
  }
  if (reader.error() != 0) throw read_error(path_text, reader.error());
  return out;
}

}  // namespace orvane

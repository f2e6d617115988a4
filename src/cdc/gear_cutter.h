// Gear-hash content-defined chunk boundaries.
//
// Chunk ids are shared across files and runs, so every boundary rule here is
// fixed to the bit: moving a single boundary by one byte loses deduplication.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane {

// The 256 splitmix64 values the rolling hash adds per byte; a constant
// table computed at compile time.
const std::array<std::uint64_t, 256>& gear_table();

// Throws "Invalid chunk sizes: require min <= avg <= max, min > 0".
void check_chunk_sizes(std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk);

// Largest power of two not above avg_chunk (1 for 0 and 1), minus one.
std::uint64_t cut_mask(std::uint64_t avg_chunk);

// Cuts a stream whose total length is announced up front. The caller owns
// the last chunk: no boundary is ever reported at the end of the input.
class CdcCutter {
 public:
  CdcCutter(std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk, std::uint64_t total_size);

  // Consumes one byte; true when a boundary falls right after it, with pos()
  // then the first offset of the next chunk.
  bool feed(std::uint8_t byte);

  struct Scan {
    std::size_t consumed;  // bytes taken from the buffer
    bool boundary;         // a boundary falls right after the last of them
  };
  // Consumes bytes up to and including the one after which the next boundary
  // falls, or the whole buffer if none does. The state afterwards, hash
  // included, is exactly what feeding the same bytes one by one leaves.
  Scan scan(const std::uint8_t* data, std::size_t length);

  // From here on as if a chunk began at `p`: the next byte consumed is the
  // one at p. A boundary found at p leaves exactly this state.
  void begin_chunk_at(std::uint64_t p) {
    pos_ = p;
    chunk_start_ = p;
    hash_ = 0;
  }

  std::uint64_t pos() const { return pos_; }
  std::uint64_t chunk_start() const { return chunk_start_; }
  std::uint64_t hash() const { return hash_; }
  std::uint64_t mask() const { return mask_; }
  std::uint64_t tail_start() const { return tail_start_; }
  std::uint64_t min_chunk() const { return min_chunk_; }
  std::uint64_t max_chunk() const { return max_chunk_; }

 private:
  // Rolls bytes in without testing them; only the last 64 can still matter.
  void roll(const std::uint8_t* data, std::size_t length);

  const std::uint64_t* gear_;
  std::uint64_t mask_;
  std::uint64_t min_chunk_;
  std::uint64_t max_chunk_;
  std::uint64_t total_size_;
  std::uint64_t tail_start_;
  std::uint64_t hash_ = 0;
  std::uint64_t chunk_start_ = 0;
  std::uint64_t pos_ = 0;
  // Boundaries are allowed only at positions 1..last_cut_; none at all when
  // has_cut_ is false.
  bool has_cut_;
  std::uint64_t last_cut_;
};

}  // namespace orvane

#include "cdc/gear_cutter.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {
namespace {

constexpr std::array<std::uint64_t, 256> build_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& entry : table) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    entry = z ^ (z >> 31);
  }
  return table;
}

// Made by the compiler: no first-use initialisation that threads race for
// or that a fork could leave half done.
constexpr std::array<std::uint64_t, 256> kGearTable = build_gear_table();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

}  // namespace

const std::array<std::uint64_t, 256>& gear_table() { return kGearTable; }

void check_chunk_sizes(std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk) {
  if (min_chunk == 0 || min_chunk > avg_chunk || avg_chunk > max_chunk) {
    throw std::runtime_error("Invalid chunk sizes: require min <= avg <= max, min > 0");
  }
}

std::uint64_t cut_mask(std::uint64_t avg_chunk) {
  std::uint64_t p = 1;
  while (p <= avg_chunk / 2) p <<= 1;
  return p - 1;
}

CdcCutter::CdcCutter(std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk,
                     std::uint64_t total_size)
    : gear_(gear_table().data()),
      mask_(cut_mask(avg_chunk)),
      min_chunk_(min_chunk),
      max_chunk_(max_chunk),
      total_size_(total_size),
      tail_start_(total_size > min_chunk ? total_size - min_chunk : 0) {
  // A boundary at p needs p < total_size and total_size - p >= min_chunk:
  // exactly the positions 1..total_size - max(min_chunk, 1).
  const std::uint64_t keep = std::max<std::uint64_t>(min_chunk, 1);
  has_cut_ = total_size > keep;
  last_cut_ = has_cut_ ? total_size - keep : 0;
}

bool CdcCutter::feed(std::uint8_t byte) {
  hash_ = (hash_ << 1) + gear_[byte];
  ++pos_;
  const std::uint64_t len = pos_ - chunk_start_;
  const bool candidate = (len >= min_chunk_ && (hash_ & mask_) == 0) || len >= max_chunk_ ||
                         (pos_ == tail_start_ && len >= min_chunk_ && len + min_chunk_ > max_chunk_);
  if (!candidate || pos_ >= total_size_ || total_size_ - pos_ < min_chunk_) return false;
  chunk_start_ = pos_;
  hash_ = 0;
  return true;
}

void CdcCutter::roll(const std::uint8_t* data, std::size_t length) {
  // hash = sum of gear[b] << (bytes fed after b): anything 64 bytes back has
  // been shifted out entirely.
  std::uint64_t h = hash_;
  if (length >= 64) {
    h = 0;
    data += length - 64;
    length = 64;
  }
  for (std::size_t i = 0; i < length; ++i) h = (h << 1) + gear_[data[i]];
  hash_ = h;
}

CdcCutter::Scan CdcCutter::scan(const std::uint8_t* data, std::size_t length) {
  const std::uint64_t base = pos_;
  if (length == 0) return {0, false};
  if (!has_cut_ || base >= last_cut_) {
    roll(data, length);
    pos_ = base + length;
    return {length, false};
  }

  // Positions reached in this call: first .. base + length; byte i ends at
  // position first + i.
  const std::uint64_t first = base + 1;
  // First position where the maximum or the tail rule makes a candidate.
  std::uint64_t forced = std::max(saturating_add(chunk_start_, max_chunk_), first);
  if (tail_start_ >= first) {
    const std::uint64_t len = tail_start_ - chunk_start_;
    if (len >= min_chunk_ && len + min_chunk_ > max_chunk_) forced = std::min(forced, tail_start_);
  }
  // Last position worth looking at: a boundary there or nowhere after it.
  const std::uint64_t stop = std::min(forced, last_cut_);
  const std::uint64_t test_from = std::max(saturating_add(chunk_start_, min_chunk_), first);

  // Before test_from the hash rule cannot fire: just keep the hash exact.
  std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(test_from, stop) - first, length));
  roll(data, i);
  if (i == length) {
    pos_ = base + length;
    return {length, false};
  }

  const std::uint64_t* gear = gear_;
  const std::uint64_t mask = mask_;
  std::uint64_t h = hash_;
  const std::size_t test_end = static_cast<std::size_t>(std::min<std::uint64_t>(stop - first, length));
  // The hot loop: one lookup, one shift-add and one test per byte, unrolled
  // so that loop control does not cost as much as the work.
  bool hit = false;
  for (; i + 8 <= test_end; i += 8) {
    const std::uint8_t* p = data + i;
    unsigned k = 0;
    for (; k < 8; ++k) {
      h = (h << 1) + gear[p[k]];
      if ((h & mask) == 0) break;
    }
    if (k < 8) {
      i += k;
      hit = true;
      break;
    }
  }
  if (!hit) {
    for (; i < test_end; ++i) {
      h = (h << 1) + gear[data[i]];
      if ((h & mask) == 0) {
        hit = true;
        break;
      }
    }
  }
  if (hit) {
    ++i;
    pos_ = base + i;
    chunk_start_ = pos_;
    hash_ = 0;
    return {i, true};
  }
  if (i == length) {
    hash_ = h;
    pos_ = base + length;
    return {length, false};
  }

  // Byte i ends at stop.
  h = (h << 1) + gear[data[i]];
  ++i;
  if (stop == forced || (stop >= test_from && (h & mask) == 0)) {
    pos_ = base + i;
    chunk_start_ = pos_;
    hash_ = 0;
    return {i, true};
  }
  // Past the last allowed position: no boundary anywhere after this.
  hash_ = h;
  roll(data + i, length - i);
  pos_ = base + length;
  return {length, false};
}

}  // namespace orvane

// Cut points of one stream found on several threads, exactly where a single
// CdcCutter fed the same bytes finds them.
//
// The stream is split into stretches, each cut from its own start as if a
// chunk began there. A cut depends only on where the previous one was and on
// the bytes, so once the cut carried over from the previous stretch lands on
// one of the stretch's own, the two agree from there on; where they never
// agree, the carried-over cut is the stretch's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "cdc/gear_cutter.h"

namespace orvane {

class ThreadPool;

// Consumes data[0, length) exactly as cutter.scan would, call after call, and appends the
// stream offset of every boundary found (the next chunk's first offset) to `cuts`. The cutter's
// state afterwards, hash included, is exactly what the serial scan leaves. Cuts on the pool's
// workers where `length` is large enough; serially below that, or when pool is nullptr.
void scan_parallel(CdcCutter& cutter, const std::uint8_t* data, std::size_t length, std::vector<std::uint64_t>& cuts,
                   ThreadPool* pool);

// The bytes of a stream as the cutting threads reach them; used from several
// threads at once.
class CutInput {
 public:
  // Takes the next piece; false when no more of the range is wanted.
  using Use = std::function<bool(const std::uint8_t* data, std::size_t length)>;
  virtual ~CutInput() = default;
  // Hands the stream's bytes [from, to) to `use` front to back, in pieces.
  // False only when the input could not deliver them all.
  virtual bool each_piece(std::uint64_t from, std::uint64_t to, const Use& use) = 0;
  // After each piece: `bytes` more of the stream cut for the first time, 0
  // for a piece cut again where two stretches meet. May throw to stop.
  virtual void scanned(std::uint64_t /*bytes*/) {}
};

// The cuts of the stretch from cutter.pos() to `to`, found from the state
// the cutter is given (its true one, or a chunk begun at the stretch's
// start), and the state at `to`.
struct StretchCuts {
  std::vector<std::uint64_t> cuts;
  std::optional<CdcCutter> end;
  bool complete = false;  // the input delivered every byte
};
StretchCuts cut_stretch(CdcCutter cutter, CutInput& input, std::uint64_t to);

// `cutter` stands at the start of the stretch whose own cuts (from a chunk
// begun at its start) are `own`: carries it through the stretch, appending
// the cuts before the two meet and `own`'s from there. False when the input
// came short.
bool join_stretch(CdcCutter& cutter, CutInput& input, std::uint64_t to, const StretchCuts& own,
                  std::vector<std::uint64_t>& cuts);

// Bytes per stretch for a stream of `size` bytes cut a stretch at a time as
// it is read, each stretch cut on its own and joined in order; 0 where the
// stream is too short to gain, or a stretch would hold too much.
std::uint64_t ahead_stretch_bytes(const CdcCutter& cutter, std::uint64_t size);

// Fewest bytes cut on several threads for the cutter's sizes: two stretches,
// each long enough that where it meets the one before is a small share of it.
std::uint64_t parallel_cut_threshold(const CdcCutter& cutter);

// Whether `length` bytes from the cutter's position are cut on `pool`'s
// workers: at least the threshold, and two workers or more.
bool cuts_in_parallel(const CdcCutter& cutter, std::uint64_t length, const ThreadPool* pool);

// scan_parallel over `length` bytes of `input` from cutter.pos() on. False,
// with `cuts` and `cutter` then unspecified, when the input came short. The
// first failure of `input` in stream order propagates once every thread of
// the call has stopped reading.
bool cut_parallel(CdcCutter& cutter, CutInput& input, std::uint64_t length, std::vector<std::uint64_t>& cuts,
                  ThreadPool* pool);

}  // namespace orvane

// One stretch of a stream cut from its own start on a pool's worker while
// the stream's reader reads on, then joined, in stream order, to the cut the
// reader carries: the cut points are exactly the serial cutter's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cdc/gear_cutter.h"

namespace orvane {

class ThreadPool;

class StretchAhead {
 public:
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
  };
  // The stretch is `pieces`, in order, from stream offset `from`; their bytes
  // must stay valid until this is gone. `like` gives the cutter's sizes.
  StretchAhead(const CdcCutter& like, std::vector<Piece> pieces, std::uint64_t from, ThreadPool& pool);
  // A cut no worker has begun never runs; one under way is waited for.
  ~StretchAhead();
  StretchAhead(const StretchAhead&) = delete;
  StretchAhead& operator=(const StretchAhead&) = delete;

  // `cutter` stands at the stretch's start: carries it through the stretch,
  // appending the stream offset of every cut. Cuts the stretch here if no
  // worker has begun it.
  void join(CdcCutter& cutter, std::vector<std::uint64_t>& cuts);
  // The stretch's own cut is done: joining would not wait.
  bool ready() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane

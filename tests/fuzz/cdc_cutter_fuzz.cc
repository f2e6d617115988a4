// libFuzzer target: the bulk scan must cut exactly where byte-by-byte feed
// does, for any bytes, any small size triple, any announced total and any
// split of the input into scan calls.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cdc/gear_cutter.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint64_t min_chunk = 1 + data[0] % 96;
  const std::uint64_t avg_chunk = min_chunk + data[1] % 160;
  const std::uint64_t max_chunk = avg_chunk + data[2] % 320;
  const std::uint8_t* bytes = data + 5;
  const std::size_t n = size - 5;
  // Announce the true length, or up to 64 bytes more or fewer.
  const int delta = static_cast<int>(data[3] % 129) - 64;
  const std::uint64_t total = delta < 0 && static_cast<std::size_t>(-delta) > n ? 0 : n + delta;

  std::vector<std::uint64_t> fed;
  orvane::CdcCutter by_byte(min_chunk, avg_chunk, max_chunk, total);
  for (std::size_t i = 0; i < n; ++i) {
    if (by_byte.feed(bytes[i])) fed.push_back(by_byte.pos());
  }

  std::vector<std::uint64_t> scanned;
  orvane::CdcCutter bulk(min_chunk, avg_chunk, max_chunk, total);
  std::size_t at = 0;
  std::size_t step_seed = data[4];
  while (at < n) {
    // Piece lengths vary with the data so that scans end everywhere.
    const std::size_t piece = 1 + (step_seed * 131 + bytes[at]) % 700;
    step_seed = step_seed * 31 + 7;
    std::size_t end = at + piece < n ? at + piece : n;
    while (at < end) {
      const orvane::CdcCutter::Scan s = bulk.scan(bytes + at, end - at);
      check(s.consumed > 0 || end == at);
      at += s.consumed;
      if (s.boundary) scanned.push_back(bulk.pos());
    }
  }
  check(scanned == fed);
  check(bulk.pos() == by_byte.pos() && bulk.hash() == by_byte.hash() && bulk.chunk_start() == by_byte.chunk_start());
  return 0;
}

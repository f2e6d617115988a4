// Native half of bench_cdc.py: the cutting pass is not reachable from Python.
//
//   cdc_cut_bench MODE FILE MIN AVG MAX
//
// Times one run of MODE on FILE and prints one JSON object on stdout:
//   scan     the cutting pass of chunk_and_hash_file (file_boundaries), on
//            the shared pool where the file is large enough
//   scan1    the same with a pool of one worker: 1 MiB reads into an
//            aligned buffer, CdcCutter::scan()
//   feed     the same reads, every byte through CdcCutter::feed()
//   read     the same reads alone
//   sha256   the same reads into one Sha256 (hash_file's work)
//   memscan  scan() over the file already in memory, in 1 MiB pieces
//            (the file is loaded before the clock starts)
//   memparallel  scan_parallel() over the file already in memory, in one
//            call, on the shared pool
// "boundaries" is a digest of the boundary list, equal for equal lists.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cdc/file_boundaries.h"
#include "cdc/gear_cutter.h"
#include "cdc/parallel_cuts.h"
#include "io/file_io.h"
#include "io/read_buffer.h"
#include "pool/shared_pool.h"
#include "sha256/sha256.h"

using namespace orvane;

namespace {

// Reads the whole file in 1 MiB pieces, handing each to `consume`.
void read_file(const std::string& path, const std::function<void(const std::uint8_t*, std::size_t)>& consume) {
  InputFile file;
  if (!file.open(native_path(path))) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  file.advise_sequential();
  const ReadBuffer buffer = make_read_buffer(kReadChunk);
  PieceReader reader(file, 0);
  while (!reader.done()) {
    const std::size_t n = reader.read(buffer.get());
    consume(buffer.get(), n);
  }
}

std::string digest_of(const std::vector<std::uint64_t>& offsets) {
  return sha256_hex(offsets.data(), offsets.size() * sizeof(offsets[0]));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s scan|scan1|feed|read|sha256|memscan|memparallel FILE MIN AVG MAX\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const std::uint64_t min = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t avg = std::strtoull(argv[4], nullptr, 10);
  const std::uint64_t max = std::strtoull(argv[5], nullptr, 10);
  const std::uint64_t size = std::filesystem::file_size(path);

  std::vector<std::uint8_t> memory;
  if (mode == "memscan" || mode == "memparallel") {
    memory.reserve(size);
    read_file(path, [&](const std::uint8_t* data, std::size_t n) { memory.insert(memory.end(), data, data + n); });
  }

  std::vector<std::uint64_t> offsets;
  std::string extra = "null";
  if (mode == "scan1") set_max_threads(1);
  // Started before the clock: its threads are not the cutter's cost.
  const auto pool = shared_pool(0);
  const auto t0 = std::chrono::steady_clock::now();
  if (mode == "scan" || mode == "scan1") {
    offsets = file_boundaries(path, min, avg, max).offsets;
  } else if (mode == "feed") {
    offsets.push_back(0);
    CdcCutter cutter(min, avg, max, size);
    read_file(path, [&](const std::uint8_t* data, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (cutter.feed(data[i])) offsets.push_back(cutter.pos());
      }
    });
  } else if (mode == "memscan") {
    offsets.push_back(0);
    CdcCutter cutter(min, avg, max, size);
    for (std::size_t off = 0; off < memory.size(); off += kReadChunk) {
      const std::size_t n = std::min<std::size_t>(kReadChunk, memory.size() - off);
      for (std::size_t done = 0; done < n;) {
        const CdcCutter::Scan s = cutter.scan(memory.data() + off + done, n - done);
        done += s.consumed;
        if (s.boundary) offsets.push_back(cutter.pos());
      }
    }
  } else if (mode == "memparallel") {
    offsets.push_back(0);
    CdcCutter cutter(min, avg, max, size);
    scan_parallel(cutter, memory.data(), memory.size(), offsets, pool.get());
  } else if (mode == "read") {
    std::uint64_t sink = 0;
    read_file(path, [&](const std::uint8_t* data, std::size_t n) { sink += n ? data[n - 1] : 0; });
    extra = std::to_string(sink);
  } else if (mode == "sha256") {
    Sha256 hasher;
    read_file(path, [&](const std::uint8_t* data, std::size_t n) { hasher.update(data, n); });
    extra = "\"" + hasher.final_hex() + "\"";
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("{\"seconds\": %.6f, \"chunks\": %zu, \"boundaries\": \"%s\", \"extra\": %s}\n", seconds, offsets.size(),
              offsets.empty() ? "" : digest_of(offsets).c_str(), extra.c_str());
  return 0;
}

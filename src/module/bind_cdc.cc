/*
 * Exposes content-defined chunking to Python as two functions: one stages the chunks into an
 * object directory in a single pass, the other only cuts and hashes them. Both hand
 * checked_file_call a callable that does the work with the call's progress object, along with the
 * number of passes over the file and a function for its piece count, then convert the result with
 * to_python.
 */
#include "module/bind_cdc.h"

#include <algorithm>
#include <cstdint>

#include "cdc/chunk_and_hash.h"
#include "cdc/stage_cdc.h"
#include "module/conversions.h"

using namespace pybind11::literals;

namespace orvane::bindings {

// Makes one entry of the list chunk_and_hash_file returns. It stands outside any unnamed
// namespace, so other translation units can link to it.
py::dict to_python(const orvane::ChunkResult& chunk) {
  py::dict d;
  put(d, "hash", py::str(chunk.hash));
  put(d, "size", py::int_(chunk.size));
  put(d, "offset", py::int_(chunk.offset));
  return d;
}

void bind_stage_cdc(py::module_& m) {
  // The defaults are 512 KiB, 2 MiB and 8 MiB, the same as chunk_and_hash_file's below; changing
  // them in one place only would make default calls of the two cut one file differently.
  m.def(
      "stage_cdc",
      [](const PathText& path, const PathText& objects_dir, U64 min_chunk, U64 avg_chunk, U64 max_chunk,
         const Progress& progress) {
        // Publishing a part costs more than its bytes say, however few.
        return to_python(checked_file_call(
            progress, path,
            [&](const orvane::CallProgress& p) {
              return orvane::stage_cdc(path, objects_dir, min_chunk, avg_chunk, max_chunk, p);
            },
            1, &unknown_pieces));
      },
      "path"_a, "objects_dir"_a, "min_chunk"_a = std::uint64_t{524288}, "avg_chunk"_a = std::uint64_t{2097152},
      "max_chunk"_a = std::uint64_t{8388608}, py::kw_only(), "progress"_a = py::none(),
      with_progress_doc(
          "V1.6.0: fused single-read staging for CDC-chunked files -- one sequential pass computes the whole-file "
          "hash, "
          "cuts and hashes each chunk, AND publishes each chunk directly to objects_dir (skipping already-existing "
          "objects), instead of chunk_and_hash_file's two read passes plus a separate Python-side write pass. Returns "
          "{\"whole_hash\", \"bytes_written\", \"parts\": [{\"name\",\"hash\",\"size\",\"offset\",\"written\"}]}. "
          "Boundary-identical to chunk_and_hash_file (same CdcCutter) -- see tests/test_core's determinism tests "
          "against it as the oracle.")
          .c_str());
}

void bind_chunk_and_hash_file(py::module_& m) {
  // The piece estimate takes every chunk to be of the minimum size: 10 MiB at 512 KiB gives 20 + 1
  // = 21, the 1 for a short tail. The minimum is raised to 1 first, since a caller may pass 0 and
  // the division would fail.
  m.def(
      "chunk_and_hash_file",
      [](const PathText& path, U64 min_chunk, U64 avg_chunk, U64 max_chunk, const Progress& progress) {
        // The cutting pass and the chunk hashing each read the whole file.
        return to_python(checked_file_call(
            progress, path,
            [&](const orvane::CallProgress& p) {
              return orvane::chunk_and_hash_file(path, min_chunk, avg_chunk, max_chunk, p);
            },
            2, [&](std::uint64_t size) { return size / std::max<std::uint64_t>(min_chunk, 1) + 1; }));
      },
      "path"_a, "min_chunk"_a = std::uint64_t{524288}, "avg_chunk"_a = std::uint64_t{2097152},
      "max_chunk"_a = std::uint64_t{8388608}, py::kw_only(), "progress"_a = py::none(),
      with_progress_doc(
          "Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk. Format-agnostic dedup for "
          "opaque checkpoint files (.pt/.pth/.ckpt). Returns [{hash, size, offset}] in file order.")
          .c_str());
}

}  // namespace orvane::bindings

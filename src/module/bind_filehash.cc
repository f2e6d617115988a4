/*
 * Registers the file and byte hashing functions and two metadata lookups. Hashing calls go through
 * checked_file_call or checked_bytes_call, which get the input and a callable that does the work
 * with the call's progress object; the metadata calls go straight to the library and take no
 * progress argument.
 */
#include "module/bind_filehash.h"

#include <cstdint>

#include "filehash/file_metadata.h"
#include "filehash/hash_and_copy.h"
#include "filehash/hash_bytes.h"
#include "filehash/hash_file.h"
#include "filehash/tree_hash.h"
#include "module/conversions.h"

using namespace pybind11::literals;

namespace orvane::bindings {

namespace {

py::dict to_python(const orvane::FileMetadata& meta) {
  py::dict d;
  put(d, "exists", py::bool_(meta.exists));
  put(d, "size", py::int_(meta.size));
  put(d, "mtime_ns", py::int_(meta.mtime_ns));
  return d;
}

}  // namespace

void bind_filehash(py::module_& m) {
  // Bound under two names below, hash_file and hash_file_sequential, so both give the same digest
  // for one file, and a change here reaches both.
  const auto hash_file = [](const PathText& path, const Progress& progress) {
    return checked_file_call(progress, path, [&](const orvane::CallProgress& p) { return orvane::hash_file(path, p); });
  };
  m.def("hash_file", hash_file, "path"_a, py::kw_only(), "progress"_a = py::none(),
        with_progress_doc("Canonical whole-file SHA-256 (content-addressing object id)").c_str());
  m.def(
      "hash_file_tree",
      [](const PathText& path, U32 chunk_size, I32 num_threads, const Progress& progress) {
        // Below eight chunks the file is hashed as a whole.
        const auto chunks = [&](std::uint64_t size) -> std::uint64_t {
          // Zero is tested first, since the division below would fail on it, and the product is
          // widened to 64 bits because a chunk_size of 2^29 times 8 would wrap to 0 in 32. With 8
          // MiB chunks, a 60 MiB file counts as 1 piece and a 100 MiB file as 12 + 1 = 13, the 1
          // for the partial tail.
          if (chunk_size == 0 || size < 8 * std::uint64_t{chunk_size}) return 1;
          return size / chunk_size + 1;
        };
        return checked_file_call(
            progress, path,
            [&](const orvane::CallProgress& p) { return orvane::hash_file_tree(path, chunk_size, num_threads, p); }, 1,
            chunks);
      },
      "path"_a, "chunk_size"_a = std::uint32_t{8388608}, "num_threads"_a = std::int32_t{0}, py::kw_only(),
      "progress"_a = py::none(),
      with_progress_doc("Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)").c_str());
  m.def("hash_file_sequential", hash_file, "path"_a, py::kw_only(), "progress"_a = py::none(),
        with_progress_doc("Compute standard sequential SHA-256 hash of a file").c_str());
  m.def(
      "hash_bytes",
      [](const ByteView& data) {
        // The callable borrows data by reference, which holds because the argument lives until the
        // binding returns.
        return checked_bytes_call(
            data, [&](const orvane::CallProgress& p) { return orvane::hash_bytes(data.data, data.size, p); });
      },
      "data"_a, "Compute SHA-256 hash of byte string");
  m.def(
      "hash_and_copy",
      [](const PathText& src_path, const PathText& dest_path, const Progress& progress) {
        // The checked call is given src_path alone; dest_path reaches only the function that does
        // the copying.
        return checked_file_call(progress, src_path, [&](const orvane::CallProgress& p) {
          return orvane::hash_and_copy(src_path, dest_path, p);
        });
      },
      "src_path"_a, "dest_path"_a, py::kw_only(), "progress"_a = py::none(),
      with_progress_doc(
          "Read src_path once, hashing and writing to dest_path in the same pass. Returns the canonical whole-file "
          "SHA-256 (identical to hash_file for the same bytes). Caller is responsible for dest_path being a temp "
          "file it atomically publishes.")
          .c_str());
  m.def(
      "_hash_bytes_split",
      [](const ByteView& data, const Splits& splits) {
        // The splits are the lengths of successive update() calls: for 10 bytes and splits of 3
        // and 4, the hasher gets 3, 4 and then the 3 bytes left over.
        return checked_bytes_call(data, [&](const orvane::CallProgress& p) {
          return orvane::hash_bytes_split(data.data, data.size, splits.values, p);
        });
      },
      "data"_a, "splits"_a,
      "TEST-ONLY, no stability promise: SHA-256 over `data` fed through update() in the given call-size splits "
      "(any leftover feeds as one final call). Backs the V1.5.0 bulk-update rewrite's randomized-split property "
      "test.");
  m.def(
      "compare_metadata",
      [](const PathText& path, U64 expected_size, I64 expected_mtime_ns) {
        return orvane::compare_metadata(path, expected_size, expected_mtime_ns);
      },
      "path"_a, "expected_size"_a, "expected_mtime_ns"_a, "Fast comparison of file size and modification time");
  m.def(
      "get_file_metadata", [](const PathText& path) { return to_python(orvane::get_file_metadata(path)); }, "path"_a,
      "Get file size and modification time (nanoseconds)");
}

}  // namespace orvane::bindings

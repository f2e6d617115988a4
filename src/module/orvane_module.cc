// Python face of the native core: convert arguments, run one native
// operation, convert the result. No hashing or file logic lives here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdc/chunk_and_hash.h"
#include "cdc/stage_cdc.h"
#include "filehash/file_metadata.h"
#include "filehash/hash_and_copy.h"
#include "filehash/hash_file.h"
#include "filehash/tree_hash.h"
#include "pool/shared_pool.h"
#include "safetensors/layer_hashing.h"
#include "safetensors/stage_safetensors.h"
#include "sha256/sha256.h"
#include "sha256/sha256_backend.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;

py::dict staging_dict(const orvane::StagingResult& result) {
  py::list parts;
  for (const auto& p : result.parts) {
    py::dict d;
    d["name"] = py::str(p.name);
    d["hash"] = py::str(p.hash);
    d["size"] = p.size;
    d["offset"] = p.offset;
    d["written"] = p.written;
    parts.append(std::move(d));
  }
  py::dict d;
  d["whole_hash"] = py::str(result.whole_hash);
  d["bytes_written"] = result.bytes_written;
  d["parts"] = std::move(parts);
  return d;
}

// Messages quote paths exactly as given, and a path need not be UTF-8. The
// binding layer's own translation would then raise with an empty message, so
// such messages are decoded with backslash escapes instead.
void translate_undecodable_message(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::exception& e) {
    const char* what = e.what();
    PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "strict");
    if (text != nullptr) {
      Py_DECREF(text);
      throw;  // readable as it is: the usual translation applies
    }
    PyErr_Clear();
    PyObject* type = PyExc_RuntimeError;
    if (dynamic_cast<const std::bad_alloc*>(&e)) {
      type = PyExc_MemoryError;
    } else if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::length_error*>(&e) ||
               dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
      type = PyExc_ValueError;
    } else if (dynamic_cast<const std::out_of_range*>(&e)) {
      type = PyExc_IndexError;
    } else if (dynamic_cast<const std::overflow_error*>(&e)) {
      type = PyExc_OverflowError;
    }
    text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
    if (text == nullptr) return;  // the decoding error itself is raised
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
}

template <class Operation>
auto without_gil(Operation&& op) {
  py::gil_scoped_release release;
  return op();
}

}  // namespace

PYBIND11_MODULE(orvane_core, m) {
  m.doc() = "Orvane-Depot C++ performance core";
  m.attr("__version__") = ORVANE_VERSION;
  py::register_local_exception_translator(translate_undecodable_message);

  m.def("hash_file", &orvane::hash_file, "path"_a, "Canonical whole-file SHA-256 (content-addressing object id)",
        release_gil());
  m.def("hash_file_tree", &orvane::hash_file_tree, "path"_a, "chunk_size"_a = std::uint32_t{8388608},
        "num_threads"_a = std::int32_t{0}, "Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)",
        release_gil());
  m.def("hash_file_sequential", &orvane::hash_file, "path"_a, "Compute standard sequential SHA-256 hash of a file",
        release_gil());
  m.def(
      "hash_bytes", [](const std::string& data) { return orvane::sha256_hex(data.data(), data.size()); }, "data"_a,
      "Compute SHA-256 hash of byte string", release_gil());
  m.def("hash_and_copy", &orvane::hash_and_copy, "src_path"_a, "dest_path"_a,
        "Read src_path once, hashing and writing to dest_path in the same pass. Returns the canonical whole-file "
        "SHA-256 (identical to hash_file for the same bytes). Caller is responsible for dest_path being a temp file "
        "it atomically publishes.",
        release_gil());
  m.def("_hash_bytes_split", &orvane::sha256_hex_split, "data"_a, "splits"_a,
        "TEST-ONLY, no stability promise: SHA-256 over `data` fed through update() in the given call-size splits "
        "(any leftover feeds as one final call). Backs the V1.5.0 bulk-update rewrite's randomized-split property "
        "test.",
        release_gil());
  m.def("compare_metadata", &orvane::compare_metadata, "path"_a, "expected_size"_a, "expected_mtime_ns"_a,
        "Fast comparison of file size and modification time");
  m.def(
      "get_file_metadata",
      [](const std::string& path) {
        const orvane::FileMetadata meta = orvane::get_file_metadata(path);
        py::dict d;
        d["exists"] = meta.exists;
        d["size"] = meta.size;
        d["mtime_ns"] = meta.mtime_ns;
        return d;
      },
      "path"_a, "Get file size and modification time (nanoseconds)");
  m.def(
      "split_and_hash_safetensors",
      [](const std::string& path) {
        const auto layers = without_gil([&] { return orvane::split_and_hash_safetensors(path); });
        py::list out;
        for (const auto& layer : layers) {
          py::dict d;
          d["name"] = py::str(layer.name);
          d["hash"] = py::str(layer.hash);
          d["size"] = layer.size;
          d["offset"] = layer.offset;
          out.append(std::move(d));
        }
        return out;
      },
      "path"_a, "Parse and hash Safetensors layers");
  m.def(
      "stage_cdc",
      [](const std::string& path, const std::string& objects_dir, std::uint64_t min_chunk, std::uint64_t avg_chunk,
         std::uint64_t max_chunk) {
        return staging_dict(
            without_gil([&] { return orvane::stage_cdc(path, objects_dir, min_chunk, avg_chunk, max_chunk); }));
      },
      "path"_a, "objects_dir"_a, "min_chunk"_a = std::uint64_t{524288}, "avg_chunk"_a = std::uint64_t{2097152},
      "max_chunk"_a = std::uint64_t{8388608},
      "V1.6.0: fused single-read staging for CDC-chunked files -- one sequential pass computes the whole-file hash, "
      "cuts and hashes each chunk, AND publishes each chunk directly to objects_dir (skipping already-existing "
      "objects), instead of chunk_and_hash_file's two read passes plus a separate Python-side write pass. Returns "
      "{\"whole_hash\", \"bytes_written\", \"parts\": [{\"name\",\"hash\",\"size\",\"offset\",\"written\"}]}. "
      "Boundary-identical to chunk_and_hash_file (same CdcCutter) -- see tests/test_core's determinism tests "
      "against it as the oracle.");
  m.def(
      "stage_safetensors",
      [](const std::string& path, const std::string& objects_dir, std::uint64_t buffer_cap_bytes) {
        return staging_dict(
            without_gil([&] { return orvane::stage_safetensors(path, objects_dir, buffer_cap_bytes); }));
      },
      "path"_a, "objects_dir"_a, "buffer_cap_bytes"_a = std::uint64_t{33554432},
      "V1.6.0: fused single-read staging for safetensors files -- one sequential pass parses the header, hashes "
      "each layer (and the whole file), AND publishes each layer directly to objects_dir (skipping "
      "already-existing objects), instead of split_and_hash_safetensors's parallel per-layer re-reads plus a "
      "separate Python-side per-layer write pass. A layer larger than buffer_cap_bytes streams straight to a temp "
      "file instead of buffering in memory. Throws on overlapping declared layer ranges (the caller should fall "
      "back to split_and_hash_safetensors for that file). Returns {\"whole_hash\", \"bytes_written\", \"parts\": "
      "[{\"name\",\"hash\",\"size\",\"offset\",\"written\"}]} in file order -- byte-identical to "
      "split_and_hash_safetensors's per-layer hashes -- see tests/test_core's determinism tests against it as the "
      "oracle.");
  m.def(
      "chunk_and_hash_file",
      [](const std::string& path, std::uint64_t min_chunk, std::uint64_t avg_chunk, std::uint64_t max_chunk) {
        const auto chunks =
            without_gil([&] { return orvane::chunk_and_hash_file(path, min_chunk, avg_chunk, max_chunk); });
        py::list out;
        for (const auto& chunk : chunks) {
          py::dict d;
          d["hash"] = py::str(chunk.hash);
          d["size"] = chunk.size;
          d["offset"] = chunk.offset;
          out.append(std::move(d));
        }
        return out;
      },
      "path"_a, "min_chunk"_a = std::uint64_t{524288}, "avg_chunk"_a = std::uint64_t{2097152},
      "max_chunk"_a = std::uint64_t{8388608},
      "Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk. Format-agnostic dedup for "
      "opaque checkpoint files (.pt/.pth/.ckpt). Returns [{hash, size, offset}] in file order.");
  m.def("set_max_threads", &orvane::set_max_threads, "n"_a,
        "Size the shared C++ thread pool used by hash_file_tree/split_and_hash_safetensors/chunk_and_hash_file. "
        "n<=0 means auto (hardware_concurrency()). Call only from the CLI's single main thread before any "
        "hashing/chunking call -- see shared_pool()'s comment. This is the C++ end of OD_THREADS/--threads.");
  m.def("get_max_threads", &orvane::get_max_threads, "Currently configured thread count (0 = auto, capped at 16).");
  m.def("release_pool", &orvane::release_pool,
        "Frees the shared thread pool's OS threads and their read buffers. Safe only between calls, never while a "
        "hashing/chunking call is in flight elsewhere -- the next such call transparently recreates the pool. "
        "Intended for an idle daemon (V1.6.0) to give memory back without exiting the process.");
  m.def("hash_backend", &orvane::hash_backend,
        "Name of the currently selected SHA-256 backend: \"sha-ni\", \"arm-sha2\", or \"scalar\". Resolved once per "
        "process (first hash call), honoring OD_SHA256_BACKEND, unless changed via set_hash_backend().");
  m.def(
      "set_hash_backend", [](const std::string& name) { return orvane::force_backend(name.c_str()); }, "name"_a,
      "Test/diagnostic hook: forces the SHA-256 backend by name (\"auto\"/\"scalar\"/\"sha-ni\"/\"arm-sha2\") for "
      "the rest of the process. Returns False (backend left unchanged) if the name is unknown, unsupported by this "
      "CPU, or fails its correctness self-test -- never raises, since a hashing path this central must never "
      "hard-fail on a bad diagnostic request.");
}

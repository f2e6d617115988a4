/*
 * Exposes splitting, staging and loading of safetensors checkpoints to Python. Each call runs its
 * library function inside a checked call and then converts the result with a to_python overload.
 * Loading goes further: the bytes of its tensors are moved into TensorData objects, whose buffer
 * protocol hands them to Python, so bind_tensor_data must have registered that type before a load
 * can convert its result.
 */
#include "module/bind_safetensors.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "module/conversions.h"
#include "safetensors/layer_hashing.h"
#include "safetensors/load_safetensors.h"
#include "safetensors/stage_safetensors.h"

using namespace pybind11::literals;

namespace orvane::bindings {

py::dict to_python(const orvane::LayerResult& layer) {
  py::dict d;
  put(d, "name", py::str(layer.name));
  put(d, "hash", py::str(layer.hash));
  put(d, "size", py::int_(layer.size));
  put(d, "offset", py::int_(layer.offset));
  return d;
}

namespace {

// A loaded tensor's "data": its bytes through the buffer protocol, kept as
// long as any export of them lives, whatever became of the call, the pool or
// the store's file.
struct TensorData {
  // pybind11 makes each exported buffer hold a reference to the Python object around this struct,
  // which is what ties the life of the bytes to the exports.
  orvane::TensorBytes bytes;
};

// Takes the checkpoint by rvalue because it empties it: each tensor's bytes are moved out on the
// way, so loaded must not be used for its data afterwards.
py::dict to_python(orvane::LoadedCheckpoint&& loaded) {
  py::dict d;
  if (loaded.has_metadata) {
    py::dict metadata;
    for (const auto& [key, value] : loaded.metadata) metadata[py::str(key)] = py::str(value);
    put(d, "metadata", metadata);
  } else {
    // None sets a file without metadata apart from one whose metadata is empty, which gives an
    // empty dict.
    put(d, "metadata", py::none());
  }
  py::dict tensors;
  for (orvane::LoadedTensor& tensor : loaded.tensors) {
    py::dict t;
    put(t, "dtype", py::str(tensor.dtype));
    py::list shape;
    for (const std::uint64_t dim : tensor.shape) shape.append(py::int_(dim));
    put(t, "shape", shape);
    // Casting a temporary moves it into a new Python object that owns it. The cast throws if
    // TensorData has not been registered.
    put(t, "data", py::cast(TensorData{std::move(tensor.bytes)}));
    // A Python dict keeps insertion order, so the tensors come out in the order of loaded.tensors;
    // a repeated name would replace the earlier entry.
    tensors[py::str(tensor.name)] = t;
  }
  put(d, "tensors", tensors);
  return d;
}

}  // namespace

void bind_split_and_hash_safetensors(py::module_& m) {
  m.def(
      "split_and_hash_safetensors",
      [](const PathText& path, const Progress& progress) {
        // The layers are known only once the work has parsed the header, so no piece count is
        // derived from the file size, unlike in chunk_and_hash_file.
        return to_python(checked_file_call(
            progress, path, [&](const orvane::CallProgress& p) { return orvane::split_and_hash_safetensors(path, p); },
            1, &unknown_pieces));
      },
      "path"_a, py::kw_only(), "progress"_a = py::none(),
      with_progress_doc("Parse and hash Safetensors layers").c_str());
}

void bind_stage_safetensors(py::module_& m) {
  m.def(
      "stage_safetensors",
      [](const PathText& path, const PathText& objects_dir, U64 buffer_cap_bytes, const Progress& progress) {
        return to_python(checked_file_call(
            progress, path,
            [&](const orvane::CallProgress& p) {
              return orvane::stage_safetensors(path, objects_dir, buffer_cap_bytes, p);
            },
            1, &unknown_pieces));
      },
      "path"_a, "objects_dir"_a, "buffer_cap_bytes"_a = std::uint64_t{33554432}, py::kw_only(),
      "progress"_a = py::none(),
      with_progress_doc(
          "V1.6.0: fused single-read staging for safetensors files -- one sequential pass parses the header, hashes "
          "each layer (and the whole file), AND publishes each layer directly to objects_dir (skipping "
          "already-existing objects), instead of split_and_hash_safetensors's parallel per-layer re-reads plus a "
          "separate Python-side per-layer write pass. A layer larger than buffer_cap_bytes streams straight to a temp "
          "file instead of buffering in memory. Throws on overlapping declared layer ranges (the caller should fall "
          "back to split_and_hash_safetensors for that file). Returns {\"whole_hash\", \"bytes_written\", \"parts\": "
          "[{\"name\",\"hash\",\"size\",\"offset\",\"written\"}]} in file order -- byte-identical to "
          "split_and_hash_safetensors's per-layer hashes -- see tests/test_core's determinism tests against it as the "
          "oracle.")
          .c_str());
}

void bind_load_safetensors(py::module_& m) {
  m.def(
      "load_safetensors",
      [](const py::object& parts, const PathText& objects_dir, bool verify, const Progress& progress) {
        // Reads Python objects, so it runs here, while the interpreter lock is held. The sizes
        // must also be summed before the work moves native away.
        std::vector<orvane::RestorePart> native = restore_parts(parts);
        std::uint64_t total = 0;
        for (const orvane::RestorePart& p : native) total += p.size;
        return to_python(checked_call(
            progress, 1, [&] { return total; }, &unknown_pieces,
            [&](const orvane::CallProgress& p) {
              // native is given up here, so the callable can do its work only once.
              return orvane::load_safetensors(std::move(native), objects_dir, verify, p);
            }));
      },
      "parts"_a, "objects_dir"_a, py::kw_only(), "verify"_a = true, "progress"_a = py::none(),
      with_progress_doc(
          "Load the safetensors file whose parts are in objects_dir and return a dict: metadata (the header's "
          "__metadata__ as a dict of str, or None) and tensors ({name: {\"dtype\", \"shape\", \"data\"}}, in file "
          "order). parts is what restore_file takes. Each data is a writable buffer of exactly the tensor's bytes, "
          "copy-on-write: a mapping of the tensor's object where the tensor is one, else a copy; a write never "
          "reaches the store. With verify every object is checked against its id, over the very bytes handed out, "
          "before the call returns.")
          .c_str());
}

void bind_tensor_data(py::module_& m) {
  py::class_<TensorData>(m, "TensorData", py::buffer_protocol(),
                         "The bytes of a tensor that load_safetensors loaded: a writable, one-dimensional buffer of "
                         "bytes (format \"B\"), copy-on-write, released when the last reference to it goes.")
      .def_buffer([](TensorData& data) {
        static std::uint8_t empty = 0;  // an export needs an address even for no bytes
        // One dimension of unsigned bytes: a tensor of 5 bytes has shape (5,) and stride (1,). The
        // last argument, readonly, is false, which is what lets Python write into the buffer.
        // Tensors without an address share the one static byte, which is there for its address and
        // not for its content.
        return py::buffer_info(data.bytes.data != nullptr ? data.bytes.data : &empty, 1, "B", 1,
                               {static_cast<py::ssize_t>(data.bytes.size)}, {py::ssize_t{1}}, false);
      })
      .def("__len__", [](const TensorData& data) { return data.bytes.size; });
}

}  // namespace orvane::bindings

// Safetensors checkpoints: split and hash, stage, load.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvane::bindings {

void bind_split_and_hash_safetensors(py::module_& m);
void bind_stage_safetensors(py::module_& m);
void bind_load_safetensors(py::module_& m);
// The type of load_safetensors' "data".
void bind_tensor_data(py::module_& m);

}  // namespace orvane::bindings

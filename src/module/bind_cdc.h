// Content-defined chunking: stage and chunk opaque files.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvane::bindings {

void bind_stage_cdc(py::module_& m);
void bind_chunk_and_hash_file(py::module_& m);

}  // namespace orvane::bindings

// The SHA-256 backend: which one runs, and forcing one.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvane::bindings {

void bind_sha256(py::module_& m);
// After the store's calls: a test hook, listed last.
void bind_lane_kernel(py::module_& m);

}  // namespace orvane::bindings

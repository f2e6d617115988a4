// The shared thread pool: its size, and giving it back.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvane::bindings {

void bind_pool(py::module_& m);
// After the other test hooks, listed last.
void bind_assume_usable_cpus(py::module_& m);

}  // namespace orvane::bindings

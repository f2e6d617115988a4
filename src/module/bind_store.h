// The object store: cleaning, verifying, restoring, collecting.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvane::bindings {

// clean_temp_files to collect_objects.
void bind_store(py::module_& m);
void bind_settle_seconds(py::module_& m);

}  // namespace orvane::bindings

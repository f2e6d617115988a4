// File hashing and metadata: hash_file to get_file_metadata.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvane::bindings {

void bind_filehash(py::module_& m);

}  // namespace orvane::bindings

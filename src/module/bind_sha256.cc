#include "module/bind_sha256.h"

#include <string>

#include "module/conversions.h"
#include "sha256/sha256_backend.h"

using namespace pybind11::literals;

namespace orvane::bindings {

void bind_sha256(py::module_& m) {
  m.def("hash_backend", &orvane::hash_backend,
        "Name of the currently selected SHA-256 backend: \"sha-ni\", \"avx2\", \"arm-sha2\", or \"scalar\". Resolved "
        "once per "
        "process (first hash call), honoring OD_SHA256_BACKEND, unless changed via set_hash_backend().");
  m.def(
      "set_hash_backend", [](const std::string& name) { return orvane::force_backend(name.c_str()); }, "name"_a,
      "Test/diagnostic hook: forces the SHA-256 backend by name (\"auto\"/\"scalar\"/\"sha-ni\"/\"avx2\"/\"arm-sha2\") "
      "for "
      "the rest of the process. Returns False (backend left unchanged) if the name is unknown, unsupported by this "
      "CPU, or fails its correctness self-test -- never raises, since a hashing path this central must never "
      "hard-fail on a bad diagnostic request.");
}

}  // namespace orvane::bindings

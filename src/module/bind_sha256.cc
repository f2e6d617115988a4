/*
 * Lets Python ask which SHA-256 backend runs, force another for the process, and, for tests, ask
 * which lane kernel goes with the current backend. Forcing a backend can also change what the
 * kernel query reports, since that starts from current_backend().
 */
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

void bind_lane_kernel(py::module_& m) {
  m.def(
      "_lane_kernel",
      [](int threads_at_once) {
        // Checked while still signed: cast first, -1 would turn into 4294967295 threads.
        if (threads_at_once < 1) throw py::value_error("threads_at_once must be at least 1");
        const unsigned at_once = static_cast<unsigned>(threads_at_once);
        py::gil_scoped_release unlocked;  // the first ask for a count times the kernels on that many threads
        // The name is copied into a std::string because no Python object may be made without the
        // interpreter lock; pybind11 converts it once unlocked has been destroyed and the lock is
        // held again.
        return std::string(orvane::lane_kernel_for(orvane::current_backend(), at_once).name);
      },
      "threads_at_once"_a = 1,
      "TEST-ONLY, no stability promise: the name of the lane kernel that hashes many streams at once under the "
      "current backend when threads_at_once threads run it together (the pool's work asks for its worker count).");
}

}  // namespace orvane::bindings

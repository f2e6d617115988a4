/*
 * Lets Python size the process's shared thread pool, ask for the configured size and free the
 * pool, and lets tests pretend a number of usable CPUs. The functions forward to the pool library
 * directly, with no progress argument; the size is meant to be set before the first hashing call.
 */
#include "module/bind_pool.h"

#include <cstdint>

#include "module/conversions.h"
#include "pool/shared_pool.h"

using namespace pybind11::literals;

namespace orvane::bindings {

void bind_pool(py::module_& m) {
  m.def(
      "set_max_threads", [](I32 n) { orvane::set_max_threads(n); }, "n"_a,
      "Size the shared C++ thread pool used by hash_file_tree/split_and_hash_safetensors/chunk_and_hash_file. "
      "n<=0 means auto (hardware_concurrency()). Call only from the CLI's single main thread before any "
      "hashing/chunking call -- see shared_pool()'s comment. This is the C++ end of OD_THREADS/--threads.");
  m.def("get_max_threads", &orvane::get_max_threads, "Currently configured thread count (0 = auto, capped at 16).");
  m.def("release_pool", &orvane::release_pool,
        "Frees the shared thread pool's OS threads and their read buffers. Safe only between calls, never while a "
        "hashing/chunking call is in flight elsewhere -- the next such call transparently recreates the pool. "
        "Intended for an idle daemon (V1.6.0) to give memory back without exiting the process.");
}

void bind_assume_usable_cpus(py::module_& m) {
  m.def(
      "_assume_usable_cpus",
      [](I64 count) {
        // The range is checked in 64 bits, before the narrowing cast: 4294967296 would otherwise
        // become 0, which asks for a new measurement, and -1 would become 4294967295.
        if (count < 0 || count > 1024) throw py::value_error("count must be from 0 to 1024");
        orvane::assume_usable_cpus(static_cast<std::uint32_t>(count));
      },
      "count"_a,
      "TEST-ONLY, no stability promise: the CPUs this process may run on are taken to be count (0: measured again) "
      "by the automatic pool size and by every arrangement chosen from the CPUs; a forked child keeps it.");
}

}  // namespace orvane::bindings

// Python face of the native core: convert arguments, run one native
// operation, convert the result. No hashing or file logic lives here.
// Each folder's calls are bound in a file of their own; this one keeps their
// order in the module.
#include <pybind11/pybind11.h>

#include "module/bind_cdc.h"
#include "module/bind_filehash.h"
#include "module/bind_pool.h"
#include "module/bind_safetensors.h"
#include "module/bind_sha256.h"
#include "module/bind_store.h"
#include "module/conversions.h"

namespace py = pybind11;
using namespace orvane::bindings;

PYBIND11_MODULE(orvane_core, m) {
  m.doc() = "Orvane-Depot C++ performance core";
  m.attr("__version__") = ORVANE_VERSION;
  py::register_local_exception_translator(translate_undecodable_message);

  // The documented order, which interleaves the folders.
  bind_filehash(m);
  bind_split_and_hash_safetensors(m);
  bind_stage_cdc(m);
  bind_stage_safetensors(m);
  bind_chunk_and_hash_file(m);
  bind_pool(m);
  bind_sha256(m);
  bind_store(m);
  bind_load_safetensors(m);
  bind_settle_seconds(m);
  bind_lane_kernel(m);
  bind_assume_usable_cpus(m);
  add_error_classes(m);
  bind_tensor_data(m);
}

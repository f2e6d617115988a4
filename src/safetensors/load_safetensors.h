// A safetensors checkpoint taken straight out of the store: each tensor that
// is an object of its own handed out as a copy-on-write mapping of it, the
// others assembled from their objects, every object checked on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/call_progress.h"
#include "os/platform.h"
#include "store/file_restore.h"

namespace orvane {

// A tensor's bytes, kept by `owner`: a mapping of its object, or memory of
// the load's own holding copies (shared by the load's small tensors).
struct TensorBytes {
  std::shared_ptr<const os::Mapping> owner;  // none for an empty tensor
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct LoadedTensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  TensorBytes bytes;
};

struct LoadedCheckpoint {
  bool has_metadata = false;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<LoadedTensor> tensors;  // in file order
};

// The checkpoint whose parts (those of a staging, in any order) are in
// objects_dir. Refuses what restore_file refuses, with its messages, before
// anything is read; then the header, from whichever objects hold it, with
// the parser's limits and messages, every tensor's dtype and shape checked
// against its bytes. With `verify`, every object's SHA-256 is computed on
// the pool over the very bytes handed out ("Damaged object " + id + ...).
// Progress counts the parts' bytes.
LoadedCheckpoint load_safetensors(std::vector<RestorePart> parts, const std::string& objects_dir_text, bool verify,
                                  const CallProgress& progress);

}  // namespace orvane

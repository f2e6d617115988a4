// Per-layer SHA-256 of a safetensors checkpoint on the shared pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/call_progress.h"

namespace orvane {

struct LayerResult {
  std::string name;
  std::string hash;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

std::vector<LayerResult> split_and_hash_safetensors(const std::string& path_text, const CallProgress& progress = {});

}  // namespace orvane

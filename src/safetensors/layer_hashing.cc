#include "safetensors/layer_hashing.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "io/file_io.h"
#include "io/full_message_error.h"
#include "io/range_hash.h"
#include "pool/shared_pool.h"
#include "safetensors/header_parser.h"

namespace orvane {
namespace {

// Everything a task reads is its own copy: a task may outlive a failed call.
LayerResult hash_layer(const std::string& path_text, const std::string& name, std::uint64_t offset,
                       std::uint64_t size, const std::shared_ptr<std::atomic<bool>>& cancelled,
                       const CallProgress& progress) {
  if (cancelled->load()) return {};
  InputFile file;
  if (!file.open(native_path(path_text))) {
    cancelled->store(true);
    throw std::runtime_error("Cannot open file: " + path_text);
  }
  std::optional<std::string> hash = hash_file_range(file, offset, size, progress);
  if (!hash) {
    cancelled->store(true);
    throw FullMessageError("Truncated read for layer '" + name + "' in " + path_text);
  }
  return {name, std::move(*hash), size, offset};
}

}  // namespace

std::vector<LayerResult> split_and_hash_safetensors(const std::string& path_text, const CallProgress& progress) {
  const SafetensorsHeader header = read_safetensors_header(path_text, false);
  const std::shared_ptr<ThreadPool> pool = shared_pool(0);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);

  std::vector<LayerResult> results;
  try {
    // All layers at once: a task holds no buffer until it starts.
    std::vector<std::future<LayerResult>> futures;
    futures.reserve(header.layers.size());
    for (const LayerRange& layer : header.layers) {
      futures.push_back(pool->enqueue([path_text, name = layer.name, offset = layer.offset, size = layer.size,
                                       cancelled, progress] { return hash_layer(path_text, name, offset, size, cancelled, progress); }));
    }
    results.reserve(futures.size());
    for (auto& future : futures) results.push_back(future.get());
  } catch (...) {
    // Tasks not started yet skip their work; running ones finish on the pool.
    cancelled->store(true);
    throw;
  }
  return results;
}

}  // namespace orvane

/*
 * Hashes a checkpoint layer by layer: the parsed header gives the byte ranges, hash_ranges digests
 * them, and one index shared by ranges, names and hashes ties each digest back to its layer.
 */
#include "safetensors/layer_hashing.h"

#include "io/range_hash.h"
#include "os/full_message_error.h"
#include "os/heap_trim.h"
#include "safetensors/header_parser.h"

namespace orvane {

std::vector<LayerResult> split_and_hash_safetensors(const std::string& path_text, const CallProgress& progress) {
  // With false, neither the header bytes nor the open file is kept; the hashing below gets the
  // path instead.
  const SafetensorsHeader header = read_safetensors_header(path_text, false);
  trim_heap_after(header.data_start);
  std::vector<ByteRange> ranges;
  ranges.reserve(header.layers.size());
  // Entry 0 is "__header__", so the header's own bytes are hashed and reported like a layer.
  for (const LayerRange& layer : header.layers) ranges.push_back({layer.offset, layer.size});
  // The task owns a copy of the names: it may outlive a failed call.
  std::vector<std::string> names;
  names.reserve(header.layers.size());
  for (const LayerRange& layer : header.layers) names.push_back(layer.name);
  std::vector<std::string> hashes = hash_ranges(
      path_text, ranges,
      [path_text, names](std::size_t i) {
        throw FullMessageError("Truncated read for layer '" + names[i] + "' in " + path_text);
      },
      progress);

  std::vector<LayerResult> results;
  results.reserve(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // Pairing is by index alone: hashes must hold one entry per range, in the order of ranges.
    results.push_back({header.layers[i].name, std::move(hashes[i]), header.layers[i].size, header.layers[i].offset});
  }
  return results;
}

}  // namespace orvane

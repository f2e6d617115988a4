/*
 * Stages a safetensors checkpoint in one forward read: the header is parsed, its layer ranges are
 * checked for order, and the data section is then cut into layers and gaps that go to a staging
 * pipeline. The lambdas refill and take share one cursor (block, at, end), so layers must be taken
 * in ascending file order. The objects behind the finished parts are freshened only after the
 * pipeline run returns.
 */
#include "safetensors/stage_safetensors.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "io/file_io.h"
#include "os/full_message_error.h"
#include "os/heap_trim.h"
#include "os/platform.h"
#include "safetensors/header_parser.h"
#include "store/object_freshening.h"
#include "store/staging_pipeline.h"

namespace orvane {

StagingResult stage_safetensors(const std::string& path_text, const std::string& objects_dir_text,
                                std::uint64_t buffer_cap_bytes, const CallProgress& progress) {
  SafetensorsHeader header = read_safetensors_header(path_text, true);
  trim_heap_after(header.data_start);
  const std::vector<LayerRange>& layers = header.layers;
  // The pass cannot go back, so each range must start at or after the end of the one before. With
  // a layer at 100 of size 50, a next offset of 150 passes and 149 throws.
  for (std::size_t i = 1; i < layers.size(); ++i) {
    if (layers[i].offset < layers[i - 1].offset + layers[i - 1].size) {
      throw std::runtime_error("Overlapping safetensors layer ranges in " + path_text +
                               " (unsupported by fused staging, falls back to legacy)");
    }
  }

  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  StagingSettings settings = prepare_staging(objects_dir, path_text, SpillKind::kLayers, progress);
  settings.spill_above = buffer_cap_bytes;
  settings.part_bytes = buffer_cap_bytes;
  settings.threaded = staging_is_threaded(header.file_size);

  StagingResult result;
  result.parts.reserve(layers.size());
  InputFile& in = header.stream;
  in.advise_sequential();
  in.report_to(progress);
  StagingPipeline pipeline(std::move(settings), result);

  // One pass over [data start, file size) in whole blocks, cut into gaps and
  // layers: consecutive small layers share a block instead of taking one each.
  PieceReader pieces(in, header.data_start, header.file_size - header.data_start);
  ReadBlock* block = nullptr;
  // Equal at and end mean nothing is left to hand out, so the first take starts with a refill.
  std::size_t at = 0;
  std::size_t end = 0;
  // The next block, or false once the file ends short.
  auto refill = [&](StagingPipeline& p) {
    // The old block goes back before another is requested, so this code holds at most one. The
    // exchange nulls the pointer, which keeps the release after the last take from returning it
    // twice.
    if (block != nullptr) p.release(std::exchange(block, nullptr));
    if (pieces.done()) return false;
    block = p.block();
    at = 0;
    end = pieces.read(p.data(block));
    return end > 0;
  };
  // The next `size` bytes into the current part, or past every part when
  // `layer` is null.
  auto take = [&](StagingPipeline& p, std::uint64_t size, const LayerRange* layer) {
    while (size > 0) {
      if (at == end && !refill(p)) {
        if (layer == nullptr) throw std::runtime_error("Truncated read (gap) in " + path_text);
        throw FullMessageError("Truncated read for layer '" + layer->name + "' in " + path_text);
      }
      // A piece stops at the block's end or the range's end, whichever is nearer: 10 bytes wanted
      // with 4 left gives 4, a refill, then 6.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at));
      if (layer != nullptr) {
        p.add(block, at, at + n);
      } else {
        p.skip(block, at, at + n);
      }
      at += n;
      size -= n;
    }
  };

  result.whole_hash = pipeline.run([&](StagingPipeline& p) {
    p.begin_part("layer '__header__'", Holding::kMemory);
    p.add_copy(reinterpret_cast<const std::uint8_t*>(header.header_bytes.data()), header.header_bytes.size());
    p.end_part(std::string("__header__"), 0);
    // Swapping with an empty vector gives up the capacity too, which clear() would keep.
    std::vector<char>().swap(header.header_bytes);

    std::uint64_t pos = header.data_start;
    // Entry 0 is passed over; the header part was already staged from header_bytes.
    for (std::size_t i = 1; i < layers.size(); ++i) {
      const LayerRange& layer = layers[i];
      if (layer.offset > pos) take(p, layer.offset - pos, nullptr);
      // A layer larger than the cap streams straight to a temporary file.
      p.begin_part("layer '" + layer.name + "'",
                   layer.size > buffer_cap_bytes ? Holding::kTemporaryFile : Holding::kMemory);
      take(p, layer.size, &layer);
      p.end_part(layer.name, layer.offset);
      pos = layer.offset + layer.size;
    }
    // Trailing bytes are read as well, so the pass covers the file up to file_size.
    if (pos < header.file_size) take(p, header.file_size - pos, nullptr);
    if (block != nullptr) p.release(std::exchange(block, nullptr));
  });
  freshen_objects(objects_dir, result.parts, progress);
  return result;
}

}  // namespace orvane

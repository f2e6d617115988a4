#include "safetensors/stage_safetensors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "io/file_io.h"
#include "io/full_message_error.h"
#include "io/read_buffer.h"
#include "safetensors/header_parser.h"
#include "sha256/sha256_paired.h"
#include "store/object_store.h"

namespace orvane {
namespace {

// Suffix of every ".stage-tmp." name; only ever grows while the process lives.
std::atomic<std::uint64_t> stage_temp_counter{0};

class Stager {
 public:
  Stager(const std::string& path_text, std::filesystem::path objects_dir, std::uint64_t cap, InputFile& in)
      : path_text_(path_text), objects_dir_(std::move(objects_dir)), cap_(cap), in_(in) {}

  void add_header(const std::vector<char>& bytes, StagingResult& result) {
    hashes_.update_both(bytes.data(), bytes.size());
    const std::string id = hashes_.finish_part();
    const bool written = publish_object(objects_dir_, id, bytes.data(), bytes.size());
    if (written) result.bytes_written += bytes.size();
    result.parts.push_back({"__header__", id, bytes.size(), 0, written});
  }

  // Bytes outside every layer count for the whole-file hash only.
  void skip(std::uint64_t n) {
    while (n > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, kReadChunk));
      const std::size_t got = in_.read(read_buffer_.get(), want);
      if (got == 0) throw std::runtime_error("Truncated read (gap) in " + path_text_);
      hashes_.update_whole(read_buffer_.get(), got);
      n -= got;
    }
  }

  void add_layer(const LayerRange& layer, StagingResult& result) {
    const bool large = layer.size > cap_;
    bool written;
    std::string id;
    if (large) {
      id = stream_to_temp(layer, written);
    } else {
      char* data = layer_buffer(layer.size);
      // Read straight into the layer's buffer: no second copy of the bytes.
      for (std::uint64_t done = 0; done < layer.size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(layer.size - done, kReadChunk));
        const std::size_t got = in_.read(data + done, want);
        if (got == 0) throw truncated(layer);
        hashes_.update_both(data + done, got);
        done += got;
      }
      id = hashes_.finish_part();
      written = publish_object(objects_dir_, id, data, static_cast<std::size_t>(layer.size));
    }
    if (written) result.bytes_written += layer.size;
    result.parts.push_back({layer.name, id, layer.size, layer.offset, written});
  }

  std::string finish() { return hashes_.finish_whole(); }

 private:
  FullMessageError truncated(const LayerRange& layer) const {
    return FullMessageError("Truncated read for layer '" + layer.name + "' in " + path_text_);
  }

  FullMessageError write_failed(const LayerRange& layer, int error) const {
    return FullMessageError(
        with_reason("Failed writing temp staging file for layer '" + layer.name + "' in " + path_text_, error));
  }

  std::string stream_to_temp(const LayerRange& layer, bool& written) {
    TempFile created = create_temp_file(objects_dir_, kStageTempPrefix, &stage_temp_counter);
    const int open_error = created.fd < 0 ? errno : 0;
    const std::filesystem::path tried = created.path;
    // Without a temporary file (a read-only store, say) the layer is still
    // hashed: the call only fails if its object turns out to be missing.
    OwnedTempFile temp(std::move(created));
    for (std::uint64_t remaining = layer.size; remaining > 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadChunk));
      const std::size_t got = in_.read(read_buffer_.get(), want);
      if (got == 0) throw truncated(layer);
      hashes_.update_both(read_buffer_.get(), got);
      if (temp.fd() >= 0 && !temp.write_all(read_buffer_.get(), got)) throw write_failed(layer, errno);
      remaining -= got;
    }
    std::string id = hashes_.finish_part();
    // Only now is the id known. An object already stored makes the copy
    // worthless, so it is dropped without paying for the flush.
    if (object_present(object_path(objects_dir_, id), layer.size)) {
      written = false;
      return id;
    }
    if (temp.fd() < 0) {
      throw std::runtime_error(with_reason("Cannot open temp staging file: " + tried.string(), open_error));
    }
    if (!temp.sync_and_close()) throw write_failed(layer, errno);
    written = commit_object_file(temp.release(), id, objects_dir_, layer.size);
    return id;
  }

  // One buffer for every layer of the call, grown to the largest so far.
  char* layer_buffer(std::uint64_t size) {
    if (size > layer_capacity_) {
      layer_buffer_.reset();
      layer_buffer_.reset(new char[static_cast<std::size_t>(size)]);
      layer_capacity_ = size;
    }
    return layer_buffer_.get();
  }

  const std::string& path_text_;
  const std::filesystem::path objects_dir_;
  const std::uint64_t cap_;
  InputFile& in_;
  PairedSha256 hashes_;  // whole file, and the part being staged
  ReadBuffer read_buffer_ = make_read_buffer(kReadChunk);
  std::unique_ptr<char[]> layer_buffer_;
  std::uint64_t layer_capacity_ = 0;
};

}  // namespace

StagingResult stage_safetensors(const std::string& path_text, const std::string& objects_dir_text,
                                std::uint64_t buffer_cap_bytes, const CallProgress& progress) {
  SafetensorsHeader header = read_safetensors_header(path_text, true);
  const std::vector<LayerRange>& layers = header.layers;
  for (std::size_t i = 1; i < layers.size(); ++i) {
    if (layers[i].offset < layers[i - 1].offset + layers[i - 1].size) {
      throw std::runtime_error("Overlapping safetensors layer ranges in " + path_text +
                               " (unsupported by fused staging, falls back to legacy)");
    }
  }

  const std::filesystem::path objects_dir = native_path(objects_dir_text);
  std::filesystem::create_directories(objects_dir);

  StagingResult result;
  result.parts.reserve(layers.size());
  header.stream.advise_sequential();
  header.stream.report_to(progress);
  Stager stager(path_text, objects_dir, buffer_cap_bytes, header.stream);
  stager.add_header(header.header_bytes, result);
  std::vector<char>().swap(header.header_bytes);

  std::uint64_t pos = header.data_start;
  for (std::size_t i = 1; i < layers.size(); ++i) {
    if (layers[i].offset > pos) stager.skip(layers[i].offset - pos);
    stager.add_layer(layers[i], result);
    pos = layers[i].offset + layers[i].size;
  }
  if (pos < header.file_size) stager.skip(header.file_size - pos);
  result.whole_hash = stager.finish();
  return result;
}

}  // namespace orvane

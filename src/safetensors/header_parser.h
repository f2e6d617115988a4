// Safetensors prefix and JSON header to sorted layer byte ranges.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/file_io.h"

namespace orvane {

struct LayerRange {
  std::string name;
  std::uint64_t offset = 0;  // absolute file offset
  std::uint64_t size = 0;
};

struct SafetensorsHeader {
  std::uint64_t file_size = 0;
  std::uint64_t header_len = 0;
  std::uint64_t data_start = 0;
  std::vector<LayerRange> layers;  // "__header__" first, then ascending offset
  std::vector<char> header_bytes;  // [0, data_start) when kept
  InputFile stream;                // the open file, when kept
};

// The layers of one JSON header text of n bytes in a file of file_size
// bytes, "__header__" first. The text is restored if changed.
std::vector<LayerRange> parse_header_layers(char* text, std::size_t n, std::uint64_t file_size,
                                            const std::string& path_text);

// What a loader needs beyond a layer's range: its "dtype" and "shape" as the
// header gives them, unchecked (either may be missing or malformed).
struct LayerType {
  bool has_dtype = false;  // a string
  std::string dtype;
  bool has_shape = false;  // an array of unsigned integers
  std::vector<std::uint64_t> shape;
};

struct TypedLayers {
  std::vector<LayerRange> layers;  // as parse_header_layers gives them
  std::vector<LayerType> types;    // one per layer, "__header__"'s empty
  // "__metadata__", its members in header order; none when absent or null.
  bool has_metadata = false;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// parse_header_layers, keeping each layer's type and the header's
// "__metadata__", which must be an object of strings ("Invalid __metadata__
// (not an object of strings) in " + path_text otherwise).
TypedLayers parse_typed_layers(char* text, std::size_t n, std::uint64_t file_size, const std::string& path_text);

// The header length that an 8-byte prefix announces, once it fits in a file
// of file_size bytes and within the header limit.
std::uint64_t header_length(const unsigned char* prefix, std::uint64_t file_size, const std::string& path_text);
// "File too small to be a safetensors file: " + path_text under 8 bytes.
void check_safetensors_size(std::uint64_t file_size, const std::string& path_text);

SafetensorsHeader read_safetensors_header(const std::string& path_text, bool keep_header);

}  // namespace orvane

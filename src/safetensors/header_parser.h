// Safetensors prefix and JSON header to sorted layer byte ranges.
#pragma once

#include <cstdint>
#include <string>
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

SafetensorsHeader read_safetensors_header(const std::string& path_text, bool keep_header);

}  // namespace orvane

// Hand-built safetensors files for the safetensors tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace orvane::testing_support {

inline std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Length prefix + JSON text + data region.
inline std::string safetensors_bytes(const std::string& json, const std::string& data) {
  return le64(json.size()) + json + data;
}

struct Tensor {
  std::string name;
  std::uint64_t start, end;
};

inline std::string header_json(const std::vector<Tensor>& tensors) {
  std::string j = "{";
  for (const Tensor& t : tensors) {
    if (j.size() > 1) j += ",";
    j += "\"" + t.name + "\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(t.end - t.start) +
         "],\"data_offsets\":[" + std::to_string(t.start) + "," + std::to_string(t.end) + "]}";
  }
  return j + "}";
}

}  // namespace orvane::testing_support

// Hand-built safetensors files for the safetensors tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool/shared_pool.h"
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
    j += "\"" + t.name + "\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(t.end - t.start) + "],\"data_offsets\":[" +
         std::to_string(t.start) + "," + std::to_string(t.end) + "]}";
  }
  return j + "}";
}

// A model of three layers with gaps, in a scratch directory.
class LayerFiles : public ScratchDir {
 protected:
  void TearDown() override {
    set_max_threads(0);  // also joins tasks a failed call left running
    ScratchDir::TearDown();
  }

  // Header, then a 100-byte gap, layers A (1000), B (2000), C (3000), and
  // 50 trailing bytes.
  void write_model() {
    json_ = header_json({{"C", 3100, 6100}, {"A", 100, 1100}, {"B", 1100, 3100}});
    d_ = 8 + json_.size();
    bytes_ = safetensors_bytes(json_, pattern(6150, 7));
    file_ = root_ / "model.safetensors";
    spit(file_, bytes_);
  }

  std::string json_, bytes_;
  std::uint64_t d_ = 0;
  fs::path file_;
};

}  // namespace orvane::testing_support

// The header's layers read the plain way, from a whole tree of the JSON
// text: the oracle the streaming parse is checked against. Texts with a NUL
// byte are not its business.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/full_message_error.h"
#include "safetensors/header_parser.h"

namespace orvane::testing_support {

// Each check throws at once, and since the library keeps object members sorted by key, the failure
// reported is that of the smallest bad key. file_size must be at least 8 + text.size(), or the
// unsigned file_size - d below wraps around.
inline std::vector<LayerRange> dom_header_layers(const std::string& text, std::uint64_t file_size,
                                                 const std::string& path_text) {
  using json = nlohmann::json;
  struct Offset {
    bool beyond = false;
    double beyond_value = 0;
    std::uint64_t value = 0;
  };
  auto offset_value = [](const json& element) {
    if (element.is_number_float()) {
      const double value = element.get_ref<const json::number_float_t&>();
      // An integer literal too big for 64 bits also arrives here, because the library reads it as
      // a float.
      if (value >= 18446744073709551616.0) return Offset{true, value, 0};
      if (!std::isfinite(value)) return Offset{false, 0, UINT64_MAX};
      const double r = std::fmod(std::trunc(value), 18446744073709551616.0);
      // Casting a negative double to unsigned is undefined, so the magnitude is cast and
      // subtracted from zero: -2.5 becomes 2^64 - 2.
      return Offset{false, 0,
                    r >= 0 ? static_cast<std::uint64_t>(r) : std::uint64_t{0} - static_cast<std::uint64_t>(-r)};
    }
    return Offset{false, 0, element.get<std::uint64_t>()};
  };
  auto less_than = [](const Offset& a, const Offset& b) {
    if (a.beyond != b.beyond) return b.beyond;
    return a.beyond ? a.beyond_value < b.beyond_value : a.value < b.value;
  };

  const json doc = json::parse(text.begin(), text.end(), nullptr, true, false);
  if (!doc.is_object()) throw std::runtime_error("Safetensors header is not a JSON object: " + path_text);
  const std::uint64_t d = 8 + text.size();
  std::vector<LayerRange> layers{{"__header__", 0, d}};
  for (const auto& member : doc.items()) {
    const std::string& name = member.key();
    const json& value = member.value();
    if (name == "__metadata__" || !value.is_object()) continue;
    const auto found = value.find("data_offsets");
    if (found == value.end()) continue;
    const json& offsets = *found;
    // size() is 0 for null, 1 for a string or number and the member count for an object, so a
    // two-member object gets past here and throws type_error when indexed.
    if (offsets.size() != 2) {
      throw FullMessageError("Invalid data_offsets (not 2 elements) for layer '" + name + "' in " + path_text);
    }
    const Offset start = offset_value(offsets[0]);
    const Offset end = offset_value(offsets[1]);
    if (less_than(end, start)) {
      throw FullMessageError("Invalid data_offsets (end < start) for layer '" + name + "' in " + path_text);
    }
    // beyond is tested first because value is then just 0. With start <= end settled, this also
    // bounds start.
    if (end.beyond || end.value > file_size - d) {
      throw FullMessageError("Layer '" + name + "' data_offsets exceed file size in " + path_text);
    }
    layers.push_back({name, d + start.value, end.value - start.value});
  }
  // The sort skips the __header__ entry so that it stays first.
  std::stable_sort(layers.begin() + 1, layers.end(), [](const LayerRange& a, const LayerRange& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
  });
  return layers;
}

}  // namespace orvane::testing_support

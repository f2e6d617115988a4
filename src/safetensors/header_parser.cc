#include "safetensors/header_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvane {
namespace {

using json = nlohmann::json;

std::uint64_t read_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The library's own cast is undefined for floats outside the unsigned
// range (negative ones included). Truncate toward zero, then wrap modulo
// 2^64 like a negative integer does; in range this is the plain cast.
std::uint64_t float_offset(double value) {
  constexpr double kTwo64 = 18446744073709551616.0;
  // The parser refuses numbers that overflow; this only keeps the casts
  // below defined whatever arrives.
  if (!std::isfinite(value)) return UINT64_MAX;
  const double r = std::fmod(std::trunc(value), kTwo64);  // exact, |r| < 2^64
  if (r >= 0) return static_cast<std::uint64_t>(r);
  return std::uint64_t{0} - static_cast<std::uint64_t>(-r);
}

std::uint64_t offset_value(const json& element) {
  if (element.is_number_float()) return float_offset(element.get_ref<const json::number_float_t&>());
  return element.get<std::uint64_t>();  // the library's type error for non-numbers
}

}  // namespace

SafetensorsHeader read_safetensors_header(const std::string& path_text, bool keep_header) {
  const std::filesystem::path path = native_path(path_text);
  if (!path_exists(path)) throw std::runtime_error("File not found: " + path_text);

  SafetensorsHeader header;
  header.file_size = std::filesystem::file_size(path);
  if (header.file_size < 8) throw std::runtime_error("File too small to be a safetensors file: " + path_text);

  InputFile file;
  if (!file.open(path)) throw std::runtime_error("Cannot open file: " + path_text);
  unsigned char prefix[8];
  if (file.read(prefix, 8) < 8) throw std::runtime_error("Failed to read header size");
  const std::uint64_t n = read_le64(prefix);
  // Checked before anything is allocated: the prefix is untrusted.
  if (n > header.file_size - 8) {
    throw std::runtime_error("Invalid safetensors header size (exceeds file): " + path_text);
  }
  header.header_len = n;
  header.data_start = 8 + n;

  const std::size_t front = keep_header ? 8 : 0;
  std::vector<char> buffer(front + static_cast<std::size_t>(n));
  if (keep_header) std::copy(prefix, prefix + 8, buffer.begin());
  char* text = buffer.data() + front;
  for (std::uint64_t done = 0; done < n;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kReadChunk));
    const std::size_t got = file.read(text + done, want);
    if (got < want) throw std::runtime_error("Failed to read JSON header");
    done += got;
  }

  // Strict: no comments, nothing but whitespace after the value. Parsing and
  // destruction are iterative in the library, so deep nesting cannot exhaust
  // the stack; nothing below copies or serialises a parsed value, as those
  // would recurse.
  const json doc = json::parse(text, text + n, nullptr, true, false);

  const std::uint64_t d = header.data_start;
  header.layers.push_back({"__header__", 0, d});
  for (const auto& member : doc.items()) {
    const std::string& name = member.key();
    const json& value = member.value();
    if (name == "__metadata__" || !value.is_object()) continue;
    const auto found = value.find("data_offsets");
    if (found == value.end()) continue;
    const json& offsets = *found;
    if (offsets.size() != 2) continue;
    const std::uint64_t start = offset_value(offsets[0]);
    const std::uint64_t end = offset_value(offsets[1]);
    if (end < start) {
      throw std::runtime_error("Invalid data_offsets (end < start) for layer '" + name + "' in " + path_text);
    }
    // D + end > size without the sum wrapping past 2^64.
    if (end > header.file_size - d) {
      throw std::runtime_error("Layer '" + name + "' data_offsets exceed file size in " + path_text);
    }
    header.layers.push_back({name, d + start, end - start});
  }

  // Empty layers sort before a non-empty one that starts at the same offset:
  // they overlap nothing, and staging must not refuse them for it.
  std::stable_sort(header.layers.begin() + 1, header.layers.end(), [](const LayerRange& a, const LayerRange& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
  });

  if (keep_header) {
    header.header_bytes = std::move(buffer);
    header.stream = std::move(file);
  }
  return header;
}

}  // namespace orvane

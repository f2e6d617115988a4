#include "safetensors/header_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "io/full_message_error.h"

namespace orvane {
namespace {

using json = nlohmann::json;

// The limit of the widely used safetensors reader, so no valid checkpoint
// is refused; checked before the header buffer is allocated.
constexpr std::uint64_t kMaxHeaderLength = 100000000;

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

// One data_offsets element. Numbers of 2^64 or more (the parser makes
// floats of integers that large) do not wrap: they lie beyond any file.
struct Offset {
  bool beyond = false;
  double beyond_value = 0;  // when beyond
  std::uint64_t value = 0;  // otherwise
};

Offset offset_value(const json& element) {
  if (element.is_number_float()) {
    const double value = element.get_ref<const json::number_float_t&>();
    if (value >= 18446744073709551616.0) return {true, value, 0};
    return {false, 0, float_offset(value)};
  }
  return {false, 0, element.get<std::uint64_t>()};  // the library's type error for non-numbers
}

bool less_than(const Offset& a, const Offset& b) {
  if (a.beyond != b.beyond) return b.beyond;
  return a.beyond ? a.beyond_value < b.beyond_value : a.value < b.value;
}

// The library's lexer takes a NUL byte for the end of its input, so a value
// followed by a NUL and anything at all parses. With the NUL replaced by
// another control character the parser fails as for any other trailing
// garbage; that failure is raised, naming the NUL again.
[[noreturn]] void throw_trailing_nul(char* text, std::size_t n, std::size_t nul) {
  text[nul] = '\x01';
  std::string message;
  int id = 101;
  try {
    const json unreachable = json::parse(text, text + n, nullptr, true, false);
    (void)unreachable;
  } catch (const json::parse_error& e) {
    message = e.what();
    id = e.id;
  }
  text[nul] = '\0';
  const std::size_t syntax = message.find("syntax error");
  const std::size_t shown = message.rfind("<U+0001>");
  if (syntax == std::string::npos || shown == std::string::npos) {
    throw std::logic_error("JSON parser accepted a control character after the value");
  }
  message.replace(shown, 8, "<U+0000>");
  nlohmann::detail::position_t position;
  position.chars_read_total = nul + 1;
  position.lines_read = static_cast<std::size_t>(std::count(text, text + nul, '\n'));
  const char* line = std::find(std::make_reverse_iterator(text + nul), std::make_reverse_iterator(text), '\n').base();
  position.chars_read_current_line = static_cast<std::size_t>(text + nul - line) + 1;
  throw json::parse_error::create(id, position, message.substr(syntax), nullptr);
}

}  // namespace

SafetensorsHeader read_safetensors_header(const std::string& path_text, bool keep_header) {
  const std::filesystem::path path = existing_input(path_text);

  SafetensorsHeader header;
  header.file_size = sized_input(path, path_text);
  if (header.file_size < 8) throw std::runtime_error("File too small to be a safetensors file: " + path_text);

  InputFile file = open_input(path, path_text);
  unsigned char prefix[8];
  if (file.read_at(prefix, 8, 0) < 8) throw std::runtime_error("Failed to read header size");
  const std::uint64_t n = read_le64(prefix);
  // Checked before anything is allocated: the prefix is untrusted.
  if (n > header.file_size - 8) {
    throw std::runtime_error("Invalid safetensors header size (exceeds file): " + path_text);
  }
  if (n > kMaxHeaderLength) {
    throw std::runtime_error("Safetensors header too large (" + std::to_string(n) + " bytes): " + path_text);
  }
  header.header_len = n;
  header.data_start = 8 + n;

  const std::size_t front = keep_header ? 8 : 0;
  std::vector<char> buffer(front + static_cast<std::size_t>(n));
  if (keep_header) std::copy(prefix, prefix + 8, buffer.begin());
  char* text = buffer.data() + front;
  for (PieceReader pieces(file, 8, n); !pieces.done();) {
    const std::size_t want = pieces.next_size();
    if (pieces.read(text + (pieces.offset() - 8)) < want) throw std::runtime_error("Failed to read JSON header");
  }

  // Strict: no comments, nothing but whitespace after the value. Parsing and
  // destruction are iterative in the library, so deep nesting cannot exhaust
  // the stack; nothing below copies or serialises a parsed value, as those
  // would recurse.
  const json doc = json::parse(text, text + n, nullptr, true, false);
  const char* nul = std::find(text, text + n, '\0');
  if (nul != text + n) throw_trailing_nul(text, static_cast<std::size_t>(n), static_cast<std::size_t>(nul - text));

  if (!doc.is_object()) throw std::runtime_error("Safetensors header is not a JSON object: " + path_text);

  const std::uint64_t d = header.data_start;
  header.layers.push_back({"__header__", 0, d});
  for (const auto& member : doc.items()) {
    const std::string& name = member.key();
    const json& value = member.value();
    if (name == "__metadata__" || !value.is_object()) continue;
    const auto found = value.find("data_offsets");
    if (found == value.end()) continue;
    const json& offsets = *found;
    if (offsets.size() != 2) {
      throw FullMessageError("Invalid data_offsets (not 2 elements) for layer '" + name + "' in " + path_text);
    }
    const Offset start = offset_value(offsets[0]);
    const Offset end = offset_value(offsets[1]);
    if (less_than(end, start)) {
      throw FullMessageError("Invalid data_offsets (end < start) for layer '" + name + "' in " + path_text);
    }
    // D + end > size without the sum wrapping past 2^64. A start beyond
    // 2^64 has an end beyond it too by now.
    if (end.beyond || end.value > header.file_size - d) {
      throw FullMessageError("Layer '" + name + "' data_offsets exceed file size in " + path_text);
    }
    header.layers.push_back({name, d + start.value, end.value - start.value});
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

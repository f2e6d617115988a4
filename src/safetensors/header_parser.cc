#include "safetensors/header_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/full_message_error.h"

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

// Parses to nothing; only the library's exceptions come out.
struct DiscardingHandler {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }
};

// The library's lexer takes a NUL byte for the end of its input, so a value
// followed by a NUL and anything at all parses. With the NUL replaced by
// another control character the parser fails as for any other trailing
// garbage; that failure is raised, naming the NUL again.
[[noreturn]] void throw_trailing_nul(char* text, std::size_t n, std::size_t nul) {
  text[nul] = '\x01';
  std::string message;
  int id = 101;
  try {
    DiscardingHandler discard;
    json::sax_parse(text, text + n, &discard, json::input_format_t::json, true, false);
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

// One member of the header object as a tree of it would hold it: only what
// decides whether it is a layer, and its data_offsets.
struct Member {
  std::string name;
  bool layer = false;                        // an object with data_offsets
  json::value_t type = json::value_t::null;  // of data_offsets
  std::size_t count = 0;                     // its element count as the library gives it
  json first, second;                        // its first two elements when an array
};

// Collects the members of the header while the parser reads it, so no tree
// of a header that may hold millions of values is ever built. Depth counts
// the open containers: 1 is inside the header, 2 inside a member's value, 3
// inside that member's data_offsets.
class MemberCollector {
 public:
  // With `keep_types`, each member's dtype and shape and the header's
  // "__metadata__" are kept too.
  explicit MemberCollector(bool keep_types = false) : keep_types_(keep_types) {}

  bool null() {
    return value(json::value_t::null, [] { return json(); });
  }
  bool boolean(bool v) {
    return value(json::value_t::boolean, [v] { return json(v); });
  }
  bool number_integer(json::number_integer_t v) {
    return value(json::value_t::number_integer, [v] { return json(v); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return value(json::value_t::number_unsigned, [v] { return json(v); });
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return value(json::value_t::number_float, [v] { return json(v); });
  }
  bool string(json::string_t& v) {
    string_ = &v;
    value(json::value_t::string, [] { return json(json::value_t::string); });
    string_ = nullptr;
    return true;
  }
  bool binary(json::binary_t&) {
    return value(json::value_t::binary, [] { return json(json::value_t::binary); });
  }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    if (depth_ == 1 && header_is_object_) {
      name_ = std::move(key);
    } else if (depth_ == 2 && in_member_) {
      offsets_next_ = key == "data_offsets";
      dtype_next_ = keep_types_ && key == "dtype";
      shape_next_ = keep_types_ && key == "shape";
    } else if (depth_ == 2 && in_metadata_) {
      metadata_key_ = std::move(key);
    } else if (depth_ == 3 && in_offsets_ && current_.type == json::value_t::object) {
      offset_keys_.insert(std::move(key));  // a repeated key is one member
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

  bool header_is_object() const { return header_is_object_; }
  std::vector<Member>& members() { return members_; }
  // One per member, with keep_types.
  std::vector<LayerType>& types() { return types_; }
  bool has_metadata() const { return has_metadata_; }
  bool metadata_valid() const { return metadata_valid_; }
  std::vector<std::pair<std::string, std::string>>& metadata() { return metadata_; }

 private:
  template <class Make>
  bool value(json::value_t type, Make make) {
    if (depth_ == 0) {
      header_is_object_ = type == json::value_t::object;
    } else if (depth_ == 1 && header_is_object_) {
      if (type == json::value_t::object) {
        in_member_ = name_ != "__metadata__";
        current_ = Member();
        current_type_ = LayerType();
      } else if (name_ != "__metadata__") {
        add(false);  // a later value that is no object still replaces an earlier layer
      }
      if (keep_types_ && name_ == "__metadata__") {
        // The last value of a repeated key counts, as for layers.
        in_metadata_ = type == json::value_t::object;
        has_metadata_ = in_metadata_;
        metadata_valid_ = in_metadata_ || type == json::value_t::null;
        metadata_.clear();
      }
    } else if (depth_ == 2 && in_metadata_) {
      if (type == json::value_t::string) {
        metadata_.emplace_back(std::move(metadata_key_), *string_);
      } else {
        metadata_valid_ = false;
      }
    } else if (depth_ == 2 && in_member_ && offsets_next_) {
      offsets_next_ = false;
      current_.layer = true;
      current_.type = type;
      current_.count = type == json::value_t::null ? 0 : 1;
      current_.first = json();
      current_.second = json();
      if (type == json::value_t::array || type == json::value_t::object) {
        current_.count = 0;
        in_offsets_ = true;
      }
    } else if (depth_ == 2 && in_member_ && dtype_next_) {
      dtype_next_ = false;
      current_type_.has_dtype = type == json::value_t::string;
      current_type_.dtype = current_type_.has_dtype ? *string_ : std::string();
    } else if (depth_ == 2 && in_member_ && shape_next_) {
      shape_next_ = false;
      current_type_.has_shape = type == json::value_t::array;
      current_type_.shape.clear();
      in_shape_ = current_type_.has_shape;
    } else if (depth_ == 3 && in_shape_) {
      const json element = make();
      if (element.is_number_unsigned() || (element.is_number_integer() && element.get<std::int64_t>() >= 0)) {
        current_type_.shape.push_back(element.get<std::uint64_t>());
      } else {
        current_type_.has_shape = false;
      }
    } else if (depth_ == 3 && in_offsets_ && current_.type == json::value_t::array) {
      if (current_.count == 0) current_.first = make();
      if (current_.count == 1) current_.second = make();
      ++current_.count;
    }
    return true;
  }

  bool open(json::value_t type) {
    value(type, [type] { return json(type); });
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && in_offsets_) {
      in_offsets_ = false;
      if (current_.type == json::value_t::object) current_.count = offset_keys_.size();
      offset_keys_.clear();
    } else if (depth_ == 2 && in_shape_) {
      in_shape_ = false;
    } else if (depth_ == 1 && in_metadata_) {
      in_metadata_ = false;
    } else if (depth_ == 1 && in_member_) {
      in_member_ = false;
      add(current_.layer);
    }
    return true;
  }

  void add(bool layer) {
    Member member = std::move(current_);
    member.name = std::move(name_);
    member.layer = layer;
    members_.push_back(std::move(member));
    current_ = Member();
    if (keep_types_) types_.push_back(std::exchange(current_type_, LayerType()));
  }

  std::size_t depth_ = 0;
  bool header_is_object_ = false;
  bool in_member_ = false;     // inside a member's object value
  bool offsets_next_ = false;  // the member's next value is its data_offsets
  bool in_offsets_ = false;    // inside a data_offsets array or object
  std::string name_;
  Member current_;
  std::set<std::string> offset_keys_;
  std::vector<Member> members_;

  const bool keep_types_;
  const json::string_t* string_ = nullptr;  // the string value being handled
  bool dtype_next_ = false;                 // the member's next value is its dtype
  bool shape_next_ = false;
  bool in_shape_ = false;
  LayerType current_type_;
  std::vector<LayerType> types_;
  bool in_metadata_ = false;  // inside the "__metadata__" object
  bool has_metadata_ = false;
  bool metadata_valid_ = true;
  std::string metadata_key_;
  std::vector<std::pair<std::string, std::string>> metadata_;
};

}  // namespace

namespace {

constexpr std::size_t kNoMember = ~std::size_t{0};

// The layers of the header text as `collector` finds them, "__header__"
// first; with `sources`, the index among the collector's members of each
// (kNoMember for "__header__").
std::vector<LayerRange> collect_layers(char* text, std::size_t n, std::uint64_t file_size, const std::string& path_text,
                                       MemberCollector& collector, std::vector<std::size_t>* sources) {
  // Strict: no comments, nothing but whitespace after the value. The parser
  // is iterative, so deep nesting cannot exhaust the stack.
  json::sax_parse(text, text + n, &collector, json::input_format_t::json, true, false);
  const char* nul = std::find(text, text + n, '\0');
  if (nul != text + n) throw_trailing_nul(text, n, static_cast<std::size_t>(nul - text));

  if (!collector.header_is_object()) {
    throw std::runtime_error("Safetensors header is not a JSON object: " + path_text);
  }

  // Visited in key order, and of a repeated key only its last value counts:
  // what the library's object would hold.
  std::vector<Member>& members = collector.members();
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&members](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });

  const std::uint64_t d = 8 + std::uint64_t{n};
  std::vector<LayerRange> layers;
  std::vector<std::size_t> from;
  layers.push_back({"__header__", 0, d});
  from.push_back(kNoMember);
  for (std::size_t i = 0; i < order.size(); ++i) {
    Member& member = members[order[i]];
    if (!member.layer || (i + 1 < order.size() && members[order[i + 1]].name == member.name)) continue;
    const std::string& name = member.name;
    if (member.count != 2) {
      throw FullMessageError("Invalid data_offsets (not 2 elements) for layer '" + name + "' in " + path_text);
    }
    if (member.type == json::value_t::object) {
      const json object(json::value_t::object);
      static_cast<void>(object[0]);  // the library's type error for a numeric index
    }
    const Offset start = offset_value(member.first);
    const Offset end = offset_value(member.second);
    if (less_than(end, start)) {
      throw FullMessageError("Invalid data_offsets (end < start) for layer '" + name + "' in " + path_text);
    }
    // D + end > size without the sum wrapping past 2^64. A start beyond
    // 2^64 has an end beyond it too by now.
    if (end.beyond || end.value > file_size - d) {
      throw FullMessageError("Layer '" + name + "' data_offsets exceed file size in " + path_text);
    }
    layers.push_back({std::move(member.name), d + start.value, end.value - start.value});
    if (sources) from.push_back(order[i]);
  }
  std::vector<Member>().swap(members);
  std::vector<std::size_t>().swap(order);

  // Empty layers sort before a non-empty one that starts at the same offset:
  // they overlap nothing, and staging must not refuse them for it.
  const auto earlier = [](const LayerRange& a, const LayerRange& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
  };
  if (!sources) {
    std::stable_sort(layers.begin() + 1, layers.end(), earlier);
    return layers;
  }
  std::vector<std::size_t> sorted(layers.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::stable_sort(sorted.begin() + 1, sorted.end(),
                   [&](std::size_t a, std::size_t b) { return earlier(layers[a], layers[b]); });
  std::vector<LayerRange> out;
  out.reserve(layers.size());
  sources->clear();
  for (const std::size_t i : sorted) {
    out.push_back(std::move(layers[i]));
    sources->push_back(from[i]);
  }
  return out;
}

}  // namespace

std::vector<LayerRange> parse_header_layers(char* text, std::size_t n, std::uint64_t file_size,
                                            const std::string& path_text) {
  MemberCollector collector;
  return collect_layers(text, n, file_size, path_text, collector, nullptr);
}

TypedLayers parse_typed_layers(char* text, std::size_t n, std::uint64_t file_size, const std::string& path_text) {
  MemberCollector collector(true);
  TypedLayers typed;
  std::vector<std::size_t> sources;
  typed.layers = collect_layers(text, n, file_size, path_text, collector, &sources);
  std::vector<LayerType>& types = collector.types();
  typed.types.reserve(sources.size());
  for (const std::size_t source : sources) {
    typed.types.push_back(source == kNoMember ? LayerType() : std::move(types[source]));
  }
  if (!collector.metadata_valid()) {
    throw std::runtime_error("Invalid __metadata__ (not an object of strings) in " + path_text);
  }
  typed.has_metadata = collector.has_metadata();
  typed.metadata = std::move(collector.metadata());
  return typed;
}

void check_safetensors_size(std::uint64_t file_size, const std::string& path_text) {
  if (file_size < 8) throw std::runtime_error("File too small to be a safetensors file: " + path_text);
}

std::uint64_t header_length(const unsigned char* prefix, std::uint64_t file_size, const std::string& path_text) {
  const std::uint64_t n = read_le64(prefix);
  // Checked before anything is allocated: the prefix is untrusted.
  if (n > file_size - 8) {
    throw std::runtime_error("Invalid safetensors header size (exceeds file): " + path_text);
  }
  if (n > kMaxHeaderLength) {
    throw std::runtime_error("Safetensors header too large (" + std::to_string(n) + " bytes): " + path_text);
  }
  return n;
}

SafetensorsHeader read_safetensors_header(const std::string& path_text, bool keep_header) {
  os::FileInfo info;
  const std::filesystem::path path = existing_input(path_text, info);

  SafetensorsHeader header;
  header.file_size = sized_input(path, info, path_text);
  check_safetensors_size(header.file_size, path_text);

  InputFile file = open_input(path, path_text);
  unsigned char prefix[8];
  if (file.read_at(prefix, 8, 0) < 8) throw std::runtime_error("Failed to read header size");
  const std::uint64_t n = header_length(prefix, header.file_size, path_text);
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

  header.layers = parse_header_layers(text, static_cast<std::size_t>(n), header.file_size, path_text);
  if (keep_header) {
    header.header_bytes = std::move(buffer);
    header.stream = std::move(file);
  }
  return header;
}

}  // namespace orvane

#include "safetensors/load_safetensors.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "io/file_io.h"
#include "io/lane_scheduler.h"
#include "os/full_message_error.h"
#include "os/os_error.h"
#include "pool/shared_pool.h"
#include "safetensors/header_parser.h"
#include "sha256/sha256_multi.h"
#include "store/object_store.h"

namespace orvane {
namespace {

// A tensor below this size that is an object of its own is copied rather
// than mapped: a page and a mapping each would cost more than the copy.
constexpr std::uint64_t kCopyBelow = 64 * 1024;
// Mappings one load keeps stay below this; a process has some 65,530 in all.
constexpr std::size_t kMaxMappings = 16384;
// Of every copy in the shared buffer, so that any dtype lies aligned.
constexpr std::uint64_t kSlotAlign = 64;

struct Dtype {
  const char* name;
  unsigned bits;
};

constexpr Dtype kDtypes[] = {
    {"BOOL", 8}, {"U8", 8},   {"I8", 8},    {"F8_E5M2", 8}, {"F8_E4M3", 8}, {"F8_E8M0", 8}, {"I16", 16},
    {"U16", 16}, {"F16", 16}, {"BF16", 16}, {"I32", 32},    {"U32", 32},    {"F32", 32},    {"I64", 64},
    {"U64", 64}, {"F64", 64}, {"F4", 4},    {"F6_E2M3", 6}, {"F6_E3M2", 6},
};

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// A loader hands dtype and shape to numpy and torch as they are: both must
// describe exactly the tensor's bytes.
void check_type(const LayerRange& layer, const LayerType& type, const std::string& path_text) {
  const std::string tensor = "tensor '" + layer.name + "' in " + path_text;
  if (!type.has_dtype) throw FullMessageError("Invalid dtype (not a string) for " + tensor);
  const Dtype* dtype = nullptr;
  for (const Dtype& d : kDtypes) {
    if (type.dtype == d.name) dtype = &d;
  }
  if (dtype == nullptr) throw FullMessageError("Unknown dtype '" + type.dtype + "' for " + tensor);
  if (!type.has_shape) throw FullMessageError("Invalid shape (not a list of unsigned integers) for " + tensor);
  // Elements times bits, saturated: too many for 2^64 bits matches no range.
  std::uint64_t bits = dtype->bits;
  for (const std::uint64_t dim : type.shape) {
    bits = dim != 0 && bits > ~std::uint64_t{0} / dim ? ~std::uint64_t{0} : bits * dim;
  }
  if (bits % 8 != 0 || bits / 8 != layer.size || bits == ~std::uint64_t{0}) {
    throw FullMessageError("Shape " + shape_text(type.shape) + " of " + type.dtype + " does not fill the " +
                           std::to_string(layer.size) + " bytes of " + tensor);
  }
}

// Where one stretch of an object's bytes goes.
struct Segment {
  std::uint64_t offset = 0;  // into the object
  std::uint64_t size = 0;
  std::uint8_t* to = nullptr;  // null: they go nowhere, only through the hashing
  bool copy = false;           // read to `to`; else they are there already (the header)
};

enum class Holding : unsigned char {
  kMapping,  // the tensor is its object, mapped and handed out
  kCopy,     // the tensor is its object, read into the shared buffer
  kPieces,   // the object's bytes go where its segments say
};

struct Item {
  const RestorePart* part = nullptr;
  Holding holding = Holding::kPieces;
  std::size_t tensor = 0;  // kMapping and kCopy
  std::size_t first_segment = 0;
  std::size_t segments = 0;
  bool needs_reading = false;  // kPieces with bytes that come from the object
};

struct Tensor {
  const LayerRange* layer = nullptr;
  LayerType* type = nullptr;
  TensorBytes bytes;
};

// Everything a load has decided before a byte of a tensor is read.
struct Plan {
  std::filesystem::path objects_dir;
  std::vector<Tensor> tensors;
  std::vector<Item> items;
  std::vector<Segment> segments;
};

// Reads [offset, offset + size) of the whole the parts make into `to`.
void read_range(const StoredParts& stored, std::uint64_t offset, std::uint64_t size, std::uint8_t* to) {
  const std::uint64_t end = offset + size;
  for (const RestorePart& part : stored.parts) {
    if (part.size == 0 || part.offset + part.size <= offset) continue;
    if (part.offset >= end) break;
    const std::uint64_t from = std::max(offset, part.offset);
    const std::uint64_t until = std::min(end, part.offset + part.size);
    InputFile file = open_object(stored.objects_dir, part);
    for (PieceReader pieces(file, from - part.offset, until - from); !pieces.done();) {
      const std::uint64_t at = pieces.offset();
      const std::size_t want = pieces.next_size();
      const std::size_t n = pieces.read(to + (part.offset + at - offset));
      if (n < want) throw_read_short(file, stored.objects_dir, part, at + n);
    }
  }
}

// Memory of the load's own, or std::bad_alloc.
std::shared_ptr<const os::Mapping> anonymous(std::uint64_t size, bool huge_pages) {
  auto mapping = std::make_shared<os::Mapping>(os::map_anonymous(size));
  if (mapping->data() == nullptr) throw std::bad_alloc();
  if (huge_pages) os::advise_huge_pages(mapping->data(), mapping->size());
  return mapping;
}

std::uint64_t aligned(std::uint64_t size) { return (size + kSlotAlign - 1) / kSlotAlign * kSlotAlign; }

// Decides where every tensor's bytes go and what every object's bytes do.
// The header's bytes are at `header` already.
void plan_load(const StoredParts& stored, TypedLayers& typed, std::uint8_t* header, std::uint64_t header_size,
               Plan& plan) {
  std::vector<Tensor>& tensors = plan.tensors;
  for (std::size_t i = 1; i < typed.layers.size(); ++i) tensors.push_back({&typed.layers[i], &typed.types[i], {}});

  // Each tensor whose bytes are one part exactly is that part's object.
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<const RestorePart*> own(tensors.size(), nullptr);
  std::vector<std::size_t> tensor_of(stored.parts.size(), kNone);
  {
    std::size_t p = 0;
    for (std::size_t t = 0; t < tensors.size(); ++t) {
      const LayerRange& layer = *tensors[t].layer;
      if (layer.size == 0) continue;
      while (p < stored.parts.size() &&
             (stored.parts[p].size == 0 || stored.parts[p].offset + stored.parts[p].size <= layer.offset)) {
        ++p;
      }
      if (p < stored.parts.size() && stored.parts[p].offset == layer.offset && stored.parts[p].size == layer.size) {
        own[t] = &stored.parts[p];
        tensor_of[p] = t;
      }
    }
  }
  // The largest tensors get pages of their own (a mapping, or memory for
  // their assembly); the rest, and all below kCopyBelow, share one buffer.
  std::vector<std::uint64_t> sizes;
  for (const Tensor& tensor : tensors) {
    if (tensor.layer->size >= kCopyBelow) sizes.push_back(tensor.layer->size);
  }
  std::uint64_t least_paged = kCopyBelow;
  if (sizes.size() > kMaxMappings) {
    std::nth_element(sizes.begin(), sizes.end() - kMaxMappings, sizes.end());
    least_paged = *(sizes.end() - kMaxMappings) + 1;  // ties share rather than overrun
  }
  std::vector<bool> shared(tensors.size(), false);
  std::uint64_t shared_size = 0;
  std::uint64_t assembled = 0;
  for (std::size_t t = 0; t < tensors.size(); ++t) {
    const std::uint64_t size = tensors[t].layer->size;
    if (size == 0) continue;
    if (size < least_paged) {
      shared[t] = true;
      shared_size += aligned(size);
    } else if (own[t] == nullptr) {
      assembled += size;
    }
  }
  // All of it or none in huge pages: the system's free ones are counted once,
  // before any is taken.
  const bool huge_pages = os::huge_pages_free(assembled + shared_size);
  for (std::size_t t = 0; t < tensors.size(); ++t) {
    const std::uint64_t size = tensors[t].layer->size;
    if (size == 0 || shared[t] || own[t] != nullptr) continue;
    const auto memory = anonymous(size, huge_pages);
    tensors[t].bytes = {memory, memory->data(), static_cast<std::size_t>(size)};
  }
  if (shared_size > 0) {
    const auto memory = anonymous(shared_size, huge_pages);
    std::uint64_t at = 0;
    for (std::size_t t = 0; t < tensors.size(); ++t) {
      if (!shared[t]) continue;
      const std::uint64_t size = tensors[t].layer->size;
      tensors[t].bytes = {memory, memory->data() + at, static_cast<std::size_t>(size)};
      at += aligned(size);
    }
  }

  // Every part an item, in file order; tensors are in file order too and
  // overlap neither each other nor the header.
  std::size_t next = 0;  // the first tensor that may end past the bytes reached
  for (std::size_t p = 0; p < stored.parts.size(); ++p) {
    const RestorePart& part = stored.parts[p];
    Item item;
    item.part = &part;
    if (tensor_of[p] != kNone) {
      item.tensor = tensor_of[p];
      item.holding = shared[item.tensor] ? Holding::kCopy : Holding::kMapping;
      plan.items.push_back(item);
      continue;
    }
    item.first_segment = plan.segments.size();
    const std::uint64_t end = part.offset + part.size;
    std::uint64_t x = part.offset;
    while (x < end) {
      Segment segment;
      segment.offset = x - part.offset;
      std::uint64_t until = end;
      if (x < header_size) {
        until = std::min(end, header_size);
        segment.to = header + x;
      } else {
        while (next < tensors.size() &&
               (tensors[next].layer->size == 0 || tensors[next].layer->offset + tensors[next].layer->size <= x)) {
          ++next;
        }
        if (next < tensors.size() && tensors[next].layer->offset <= x) {
          const Tensor& tensor = tensors[next];
          until = std::min(end, tensor.layer->offset + tensor.layer->size);
          segment.to = tensor.bytes.data + (x - tensor.layer->offset);
          segment.copy = true;
          item.needs_reading = true;
        } else {
          // Bytes outside every tensor: read only to be checked.
          if (next < tensors.size()) until = std::min(end, tensors[next].layer->offset);
          item.needs_reading = true;
        }
      }
      segment.size = until - x;
      plan.segments.push_back(segment);
      x = until;
    }
    item.segments = plan.segments.size() - item.first_segment;
    plan.items.push_back(item);
  }
}

// One batch of items on one pool task: each readied when its lane takes it
// (mapped, or read into its place), its bytes handed to the hashing where
// they are handed out, the pieces of assembled tensors read into place as
// the hashing reaches them (a read costs less than a mapping that only
// serves a copy: mapping and unmapping serialise the pool's threads).
class LoadItems : public LaneItems {
 public:
  LoadItems(Plan& plan, std::size_t first, std::size_t count, const CallProgress& progress)
      : plan_(plan), first_(first), count_(count), progress_(progress) {}

  std::size_t count() const override { return count_; }
  std::uint64_t size(std::size_t item) const override { return plan_.items[first_ + item].part->size; }

  bool open(unsigned lane, std::size_t index) override {
    Lane& l = lanes_[lane];
    l = Lane();
    l.item = &plan_.items[first_ + index];
    const Item& item = *l.item;
    const RestorePart& part = *item.part;
    if (item.holding == Holding::kPieces && !item.needs_reading) return true;
    // Looked at again: the entry may have been replaced since the call began.
    InputFile file = open_object(plan_.objects_dir, part);
    if (item.holding == Holding::kPieces) {
      l.file = std::move(file);
      return true;
    }
    Tensor* tensor = &plan_.tensors[item.tensor];
    if (item.holding == Holding::kCopy) {
      os::prefault(tensor->bytes.data, tensor->bytes.size);
      const std::size_t n = file.read_at(tensor->bytes.data, tensor->bytes.size, 0);
      if (n < part.size) throw_read_short(file, plan_.objects_dir, part, n);
      l.source = tensor->bytes.data;
      return true;
    }
    os::Mapping mapping = os::map_copy_on_write(file.file(), part.size);
    if (mapping.data() == nullptr) {
      const std::string path_text = os::to_utf8(object_path(plan_.objects_dir, part.hash));
      throw_os_error("Cannot map object " + part.hash + " at " + path_text, errno, path_text);
    }
    std::uint8_t* const data = mapping.data();
    l.source = data;
    tensor->bytes = {std::make_shared<const os::Mapping>(std::move(mapping)), data,
                     static_cast<std::size_t>(part.size)};
    return true;
  }

  std::size_t view(unsigned lane, const std::uint8_t** at, std::size_t length, std::uint64_t offset) override {
    Lane& l = lanes_[lane];
    const Item& item = *l.item;
    std::size_t n = length;
    if (item.holding != Holding::kPieces) {
      *at = l.source + offset;
    } else {
      const Segment* segment = &plan_.segments[item.first_segment + l.segment];
      while (offset >= segment->offset + segment->size) segment = &plan_.segments[item.first_segment + ++l.segment];
      const std::uint64_t into = offset - segment->offset;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(length, segment->size - into));
      if (segment->to == nullptr) {
        // Bytes between tensors: read only to be hashed.
        n = std::min<std::size_t>(n, kReadChunk);
        l.scratch.resize(std::max(l.scratch.size(), n));
        read_exactly(l, l.scratch.data(), n, offset);
        *at = l.scratch.data();
      } else {
        if (segment->copy) {
          // Fresh pages: faulting them in one call costs less than a read
          // that faults them one at a time.
          os::prefault(segment->to + into, n);
          read_exactly(l, segment->to + into, n, offset);
        }
        *at = segment->to + into;
      }
    }
    progress_.advance(n);
    return n;
  }

  // Never needed: every byte has a view.
  bool read(unsigned, std::uint8_t*, std::size_t, std::uint64_t) override { return false; }

  void hashed(unsigned lane, std::size_t index, std::string&& hex) override {
    lanes_[lane] = Lane();
    const RestorePart& part = *plan_.items[first_ + index].part;
    if (hex != part.hash) throw_damaged_part(plan_.objects_dir, part.hash, "its bytes hash to " + hex);
  }

  bool cut_short(std::size_t) override { return true; }

  // Without hashing: every item readied and its copies made.
  void place_all() {
    for (std::size_t i = 0; i < count_; ++i) {
      open(0, i);
      const std::uint64_t size = plan_.items[first_ + i].part->size;
      const std::uint8_t* at = nullptr;
      for (std::uint64_t done = 0; done < size;) {
        done += view(0, &at, static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kReadChunk)), done);
      }
      lanes_[0] = Lane();
    }
  }

 private:
  struct Lane {
    const Item* item = nullptr;
    const std::uint8_t* source = nullptr;  // the object's bytes, when they are in memory
    InputFile file;                        // otherwise the object, read piece by piece
    std::size_t segment = 0;               // the item's segment reached
    std::vector<std::uint8_t> scratch;     // for bytes that go nowhere
  };

  void read_exactly(Lane& l, std::uint8_t* to, std::size_t length, std::uint64_t offset) {
    const std::size_t n = l.file.read_at(to, length, offset);
    if (n < length) throw_read_short(l.file, plan_.objects_dir, *l.item->part, offset + n);
  }

  Plan& plan_;
  const std::size_t first_;
  const std::size_t count_;
  CallProgress progress_;
  Lane lanes_[kMaxLanes];
};

}  // namespace

LoadedCheckpoint load_safetensors(std::vector<RestorePart> parts, const std::string& objects_dir_text, bool verify,
                                  const CallProgress& progress) {
  const StoredParts stored = find_stored_parts(std::move(parts), objects_dir_text, progress);
  // Messages name the object the header starts in.
  std::string path_text = objects_dir_text;
  for (const RestorePart& part : stored.parts) {
    if (part.size == 0) continue;
    path_text = os::to_utf8(object_path(stored.objects_dir, part.hash));
    break;
  }
  check_safetensors_size(stored.size, path_text);
  unsigned char prefix[8];
  read_range(stored, 0, 8, prefix);
  const std::uint64_t header_size = 8 + header_length(prefix, stored.size, path_text);
  std::vector<std::uint8_t> header(static_cast<std::size_t>(header_size));
  read_range(stored, 0, header_size, header.data());
  progress.poll();
  // The parser puts back whatever it changes: these bytes are hashed later.
  TypedLayers typed = parse_typed_layers(reinterpret_cast<char*>(header.data() + 8),
                                         static_cast<std::size_t>(header_size - 8), stored.size, path_text);
  const std::vector<LayerRange>& layers = typed.layers;
  const LayerRange* last = nullptr;
  for (std::size_t i = 1; i < layers.size(); ++i) {
    check_type(layers[i], typed.types[i], path_text);
    if (layers[i].size == 0) continue;
    if (last != nullptr && layers[i].offset < last->offset + last->size) {
      throw FullMessageError("Tensors '" + last->name + "' and '" + layers[i].name + "' overlap in " + path_text);
    }
    last = &layers[i];
  }

  Plan plan;
  plan.objects_dir = stored.objects_dir;
  plan_load(stored, typed, header.data(), header_size, plan);

  const std::shared_ptr<ThreadPool> pool = shared_pool(0);
  Plan* const p = &plan;
  run_lane_batches<bool>(
      *pool, plan.items.size(), stored.size, [p](std::uint64_t i) { return p->items[i].part->size; }, progress,
      [p, verify, progress](const LaneBatch& batch) -> std::function<bool(const BatchStop&)> {
        return [p, verify, progress, batch](const BatchStop& stop) {
          LoadItems items(*p, static_cast<std::size_t>(batch.first), batch.count, progress);
          if (verify) return hash_in_lanes(items, stop, progress);
          items.place_all();
          return true;
        };
      },
      [](const LaneBatch&, bool&&) {});

  LoadedCheckpoint loaded;
  loaded.has_metadata = typed.has_metadata;
  loaded.metadata = std::move(typed.metadata);
  loaded.tensors.reserve(plan.tensors.size());
  for (Tensor& tensor : plan.tensors) {
    loaded.tensors.push_back(
        {tensor.layer->name, std::move(tensor.type->dtype), std::move(tensor.type->shape), std::move(tensor.bytes)});
  }
  return loaded;
}

}  // namespace orvane

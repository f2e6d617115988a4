// Offsets past 4 GiB, where a 32-bit size_t, off_t or chunk index would
// wrap: one sparse file a little over 4 GiB with a few extents of real bytes
// around 2 GiB, 4 GiB and its end. The expected digests come from an
// in-memory image of the file, never from reading it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdc/chunk_and_hash.h"
#include "filehash/tree_hash.h"
#include "pool/shared_pool.h"
#include "safetensors/layer_hashing.h"
#include "safetensors_test_support.h"
#include "sha256/sha256.h"

namespace orvane {
namespace {

using namespace testing_support;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct Extent {
  std::string name;
  std::uint64_t offset;  // from the start of the file
  std::string bytes;
};

// The file's contents as zeros plus extents of bytes.
class SparseImage {
 public:
  SparseImage(std::uint64_t size, std::vector<Extent> extents) : size_(size), extents_(std::move(extents)) {}

  std::uint64_t size() const { return size_; }
  const std::vector<Extent>& extents() const { return extents_; }

  std::string digest(std::uint64_t offset, std::uint64_t length) {
    if (!touches_an_extent(offset, length)) {
      auto it = zero_digests_.find(length);
      if (it == zero_digests_.end()) it = zero_digests_.emplace(length, zeros_digest(length)).first;
      return it->second;
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (const Extent& r : extents_) {
      const std::uint64_t from = std::max(r.offset, offset);
      const std::uint64_t to = std::min(r.offset + r.bytes.size(), offset + length);
      if (from < to) {
        bytes.replace(static_cast<std::size_t>(from - offset), static_cast<std::size_t>(to - from), r.bytes,
                      static_cast<std::size_t>(from - r.offset), static_cast<std::size_t>(to - from));
      }
    }
    return id_of(bytes);
  }

  void write(const fs::path& path) const {
    spit(path, "");
    fs::resize_file(path, size_);
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const Extent& r : extents_) {
      out.seekp(static_cast<std::streamoff>(r.offset));
      out.write(r.bytes.data(), static_cast<std::streamsize>(r.bytes.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  bool touches_an_extent(std::uint64_t offset, std::uint64_t length) const {
    for (const Extent& r : extents_) {
      if (r.offset < offset + length && offset < r.offset + r.bytes.size()) return true;
    }
    return false;
  }

  static std::string zeros_digest(std::uint64_t length) {
    const std::string block(kMiB, '\0');
    Sha256 h;
    for (std::uint64_t left = length; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      h.update(block.data(), n);
      left -= n;
    }
    return h.final_hex();
  }

  std::uint64_t size_;
  std::vector<Extent> extents_;
  std::map<std::uint64_t, std::string> zero_digests_;
};

// A safetensors file whose layers are the extents: the header, then a layer
// straddling 2 GiB, one straddling 4 GiB, one wholly above it, and one that
// ends the file. Between them, sparse zeros no layer covers.
class LargeFile : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    const std::uint64_t end = 4 * kGiB + 3 * kMiB + 5;
    const std::vector<Extent> layers = {
        {"past_2g", 2 * kGiB - 4099, random_bytes(8192, 1)},
        {"past_4g", 4 * kGiB - 100, random_bytes(kMiB + 300, 2)},  // more than one read
        {"above_4g", 4 * kGiB + 2 * kMiB + 17, random_bytes(777, 3)},
        {"last", end - 4096, random_bytes(4096, 4)},
    };
    // The offsets are relative to the end of the header, whose length
    // depends on them: settle on a length that gives itself.
    std::string json;
    for (std::uint64_t d = 0; d != 8 + json.size();) {
      d = 8 + json.size();
      std::vector<Tensor> tensors;
      for (const Extent& r : layers) tensors.push_back({r.name, r.offset - d, r.offset - d + r.bytes.size()});
      json = header_json(tensors);
    }
    std::vector<Extent> extents = {{"__header__", 0, le64(json.size()) + json}};
    extents.insert(extents.end(), layers.begin(), layers.end());
    image_ = std::make_unique<SparseImage>(end, extents);
    file_ = root_ / "large.safetensors";
    image_->write(file_);
    set_max_threads(0);
  }
  void TearDown() override {
    set_max_threads(0);
    ScratchDir::TearDown();
  }

  std::unique_ptr<SparseImage> image_;
  fs::path file_;
};

TEST_F(LargeFile, TreeHashCoversChunksPastFourGiB) {
  constexpr std::uint32_t kTreeChunk = 4 * kMiB;
  std::string combined;
  for (std::uint64_t offset = 0; offset < image_->size(); offset += kTreeChunk) {
    combined += image_->digest(offset, std::min<std::uint64_t>(kTreeChunk, image_->size() - offset));
  }
  EXPECT_EQ(hash_file_tree(file_.string(), kTreeChunk, 2), id_of(combined));
}

TEST_F(LargeFile, LayerRangesPastFourGiBAreHashedWhereTheyLie) {
  const auto layers = split_and_hash_safetensors(file_.string());
  ASSERT_EQ(layers.size(), image_->extents().size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Extent& r = image_->extents()[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(layers[i].name, r.name);
    EXPECT_EQ(layers[i].offset, r.offset);
    EXPECT_EQ(layers[i].size, r.bytes.size());
    EXPECT_EQ(layers[i].hash, id_of(r.bytes));
  }
}

TEST_F(LargeFile, ChunkOffsetsPastFourGiBTileTheFile) {
  constexpr std::uint64_t kFixed = kMiB + 3;  // min = avg = max: the boundaries do not depend on the bytes
  const auto chunks = chunk_and_hash_file(file_.string(), kFixed, kFixed, kFixed);
  ASSERT_FALSE(chunks.empty());
  EXPECT_GT(chunks.back().offset, 4 * kGiB + kFixed);
  std::uint64_t offset = 0;
  for (const ChunkResult& c : chunks) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(c.offset, offset);
    ASSERT_GT(c.size, 0u);
    EXPECT_EQ(c.hash, image_->digest(c.offset, c.size));
    offset += c.size;
  }
  EXPECT_EQ(offset, image_->size());
}

}  // namespace
}  // namespace orvane

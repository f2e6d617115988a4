/*
 * Splits a model file into its layers and checks each layer's name, offset and hash against the
 * same range of the bytes held in memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/shared_pool.h"
#include "safetensors/layer_hashing.h"
#include "safetensors_test_support.h"

namespace orvane {
namespace {

using namespace testing_support;

TEST_F(LayerFiles, LayerHashesCoverExactlyTheirRanges) {
  write_model();
  const auto layers = split_and_hash_safetensors(file_.string());
  ASSERT_EQ(layers.size(), 4u);
  // Offsets count from the start of the file, hence d_ added to each tensor's own.
  const std::vector<std::pair<std::string, std::uint64_t>> expect = {
      {"__header__", 0}, {"A", d_ + 100}, {"B", d_ + 1100}, {"C", d_ + 3100}};
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(layers[i].name, expect[i].first);
    EXPECT_EQ(layers[i].offset, expect[i].second);
    EXPECT_EQ(layers[i].hash, id_of(bytes_.substr(layers[i].offset, layers[i].size)));
  }
}

}  // namespace
}  // namespace orvane

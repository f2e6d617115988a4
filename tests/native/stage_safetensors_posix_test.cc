// stage_safetensors when the file is cut short during the pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "posix_test_support.h"
#include "safetensors/stage_safetensors.h"
#include "safetensors_test_support.h"
#include "store/object_store.h"

namespace orvane {
namespace {

using namespace testing_support;

// Staging reads the file once; it is cut while the header object is being
// published, at a chosen point of the pass.
struct CutCase {
  const char* label;
  // Layers longer than this go through a temporary file; at 100 that applies to all three.
  std::uint64_t cap;
  std::uint64_t cut;  // relative to the data start
  const char* message;
  std::vector<std::string> stored;  // names of the parts whose objects remain
};

// The directory an object is published into, which exists only once something has created it.
fs::path objects_dir_shard(const fs::path& objects, const std::string& id) {
  return object_path(objects, id).parent_path();
}

class StagingCut : public LayerFiles, public ::testing::WithParamInterface<CutCase> {};

TEST_P(StagingCut, FailsWithTheMessageOfWhereTheCutFallsAndKeepsEarlierObjects) {
  const CutCase& c = GetParam();
  write_model();
  const fs::path objects = root_ / "objects";
  const std::string header_id = id_of(bytes_.substr(0, d_));
  // Created ahead of time so that the gate can be set on it before staging starts.
  fs::create_directories(objects_dir_shard(objects, header_id));
  OpenGate gate(objects_dir_shard(objects, header_id), true, [&](int n) {
    // d_ is the length of the header part, so the file keeps the header and c.cut bytes of data.
    // Only the first call cuts; later ones leave the file as it is.
    if (n == 1) fs::resize_file(file_, d_ + c.cut);
    return true;
  });
  REQUIRE_GATE(gate);
  expect_runtime_error([&] { stage_safetensors(file_.string(), objects.string(), c.cap); },
                       std::string(c.message) + file_.string());

  // Offsets and lengths in the file. Counted from the data start, A covers 100 to 1100, B 1100 to
  // 3100 and C 3100 to 6100, with gap bytes before A and after C.
  const std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> parts = {
      {"__header__", {0, d_}}, {"A", {d_ + 100, 1000}}, {"B", {d_ + 1100, 2000}}, {"C", {d_ + 3100, 3000}}};
  std::size_t expected_files = 0;
  for (const auto& [name, range] : parts) {
    const fs::path p = object_path(objects, id_of(bytes_.substr(range.first, range.second)));
    const bool kept = std::find(c.stored.begin(), c.stored.end(), name) != c.stored.end();
    EXPECT_EQ(fs::exists(p), kept) << name;
    if (kept) {
      EXPECT_EQ(slurp(p), bytes_.substr(range.first, range.second)) << name;
      ++expected_files;
    }
  }
  std::size_t files = 0;
  // Counts whatever lies in the store, under any name, so a leftover temporary file makes the sum
  // too high.
  for (const auto& e : fs::recursive_directory_iterator(objects)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, expected_files) << "a temporary file was left behind";
}

// A cut at 600 leaves 500 of A's 1000 bytes, so A fails and only the header stays. At 3100 B is
// complete and stored, and C fails without a single byte. At 6120 the layers are whole and the
// failure falls in the bytes after them.
INSTANTIATE_TEST_SUITE_P(
    Cuts, StagingCut,
    ::testing::Values(
        CutCase{"in_gap", 1 << 20, 50, "Truncated read (gap) in ", {"__header__"}},
        CutCase{"in_layer_in_memory", 1 << 20, 600, "Truncated read for layer 'A' in ", {"__header__"}},
        CutCase{"in_layer_through_temp_file", 100, 600, "Truncated read for layer 'A' in ", {"__header__"}},
        CutCase{"in_second_layer", 100, 1500, "Truncated read for layer 'B' in ", {"__header__", "A"}},
        CutCase{"at_layer_end", 1 << 20, 3100, "Truncated read for layer 'C' in ", {"__header__", "A", "B"}},
        CutCase{"in_trailing_bytes", 100, 6120, "Truncated read (gap) in ", {"__header__", "A", "B", "C"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvane

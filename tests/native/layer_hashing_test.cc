#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pool/shared_pool.h"
#include "safetensors/layer_hashing.h"
#include "safetensors/stage_safetensors.h"
#include "safetensors_test_support.h"
#include "store/object_store.h"

namespace orvane {
namespace {

using namespace testing_support;

// A task's exception reaches the caller through its future, and the pool may
// drop the last reference to it after the caller read it. That hand-over is
// invisible to ThreadSanitizer (uninstrumented runtime), so the pool is
// drained before the message is read.
template <class Op>
void expect_task_failure(Op&& op, const std::string& message) {
  try {
    op();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const std::runtime_error& e) {
    release_pool();
    EXPECT_EQ(std::string(e.what()), message);
  }
}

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

TEST_F(LayerFiles, LayerHashesCoverExactlyTheirRanges) {
  write_model();
  const auto layers = split_and_hash_safetensors(file_.string());
  ASSERT_EQ(layers.size(), 4u);
  const std::vector<std::pair<std::string, std::uint64_t>> expect = {
      {"__header__", 0}, {"A", d_ + 100}, {"B", d_ + 1100}, {"C", d_ + 3100}};
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(layers[i].name, expect[i].first);
    EXPECT_EQ(layers[i].offset, expect[i].second);
    EXPECT_EQ(layers[i].hash, id_of(bytes_.substr(layers[i].offset, layers[i].size)));
  }
}

// The file is cut inside B once the parse is done: B and C both fail, and B,
// first in list order, is the failure reported whichever failed first.
TEST_F(LayerFiles, EarliestFailureInListOrderIsReported) {
  write_model();
  set_max_threads(4);
  OpenGate gate(file_, false, [&](int n) {
    if (n == 2) fs::resize_file(file_, d_ + 2000);
    return true;
  });
  REQUIRE_GATE(gate);
  expect_task_failure([&] { split_and_hash_safetensors(file_.string()); },
                      "Truncated read for layer 'B' in " + file_.string());
}

// One worker runs the tasks in list order: once A fails, B and C start,
// see the flag and never open the file.
TEST_F(LayerFiles, TasksAfterAFailureSkipTheirWork) {
  write_model();
  set_max_threads(1);
  OpenGate gate(file_, false, [&](int n) {
    if (n == 2) fs::resize_file(file_, d_ + 500);
    return true;
  });
  REQUIRE_GATE(gate);
  expect_task_failure([&] { split_and_hash_safetensors(file_.string()); },
                      "Truncated read for layer 'A' in " + file_.string());
  EXPECT_EQ(gate.opens(), 3);  // parser, "__header__", A
}

TEST_F(LayerFiles, TaskThatCannotOpenTheFileFailsTheCall) {
  write_model();
  set_max_threads(1);
  OpenGate gate(file_, false, [&](int n) { return n < 3; });  // parser and "__header__" only
  REQUIRE_GATE(gate);
  expect_task_failure([&] { split_and_hash_safetensors(file_.string()); }, "Cannot open file: " + file_.string());
  EXPECT_EQ(gate.opens(), 3);
}

// Staging reads the file once; it is cut while the header object is being
// published, at a chosen point of the pass.
struct CutCase {
  const char* label;
  std::uint64_t cap;
  std::uint64_t cut;  // relative to the data start
  const char* message;
  std::vector<std::string> stored;  // names of the parts whose objects remain
};

fs::path objects_dir_shard(const fs::path& objects, const std::string& id) {
  return object_path(objects, id).parent_path();
}

class StagingCut : public LayerFiles, public ::testing::WithParamInterface<CutCase> {};

TEST_P(StagingCut, FailsWithTheMessageOfWhereTheCutFallsAndKeepsEarlierObjects) {
  const CutCase& c = GetParam();
  write_model();
  const fs::path objects = root_ / "objects";
  const std::string header_id = id_of(bytes_.substr(0, d_));
  fs::create_directories(objects_dir_shard(objects, header_id));
  OpenGate gate(objects_dir_shard(objects, header_id), true, [&](int n) {
    if (n == 1) fs::resize_file(file_, d_ + c.cut);
    return true;
  });
  REQUIRE_GATE(gate);
  expect_runtime_error([&] { stage_safetensors(file_.string(), objects.string(), c.cap); },
                       std::string(c.message) + file_.string());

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
  for (const auto& e : fs::recursive_directory_iterator(objects)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, expected_files) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, StagingCut,
    ::testing::Values(CutCase{"in_gap", 1 << 20, 50, "Truncated read (gap) in ", {"__header__"}},
                      CutCase{"in_layer_in_memory", 1 << 20, 600, "Truncated read for layer 'A' in ", {"__header__"}},
                      CutCase{"in_layer_through_temp_file", 100, 600, "Truncated read for layer 'A' in ",
                              {"__header__"}},
                      CutCase{"in_second_layer", 100, 1500, "Truncated read for layer 'B' in ", {"__header__", "A"}},
                      CutCase{"at_layer_end", 1 << 20, 3100, "Truncated read for layer 'C' in ",
                              {"__header__", "A", "B"}},
                      CutCase{"in_trailing_bytes", 100, 6120, "Truncated read (gap) in ",
                              {"__header__", "A", "B", "C"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvane

// Layer hashing against a file cut or closed to it at an exact point.
#include <gtest/gtest.h>

#include <string>

#include "pool/shared_pool.h"
#include "posix_test_support.h"
#include "safetensors/layer_hashing.h"
#include "safetensors_test_support.h"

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

// One worker runs the tasks in list order. A quarter of the bytes makes a
// batch: "__header__", A and B share the first, which fails with A; C's task
// starts, sees the flag and never opens the file.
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
  EXPECT_EQ(gate.opens(), 2);  // parser, the first batch
}

TEST_F(LayerFiles, TaskThatCannotOpenTheFileFailsTheCall) {
  write_model();
  set_max_threads(1);
  OpenGate gate(file_, false, [&](int n) { return n < 3; });  // parser and "__header__" only
  REQUIRE_GATE(gate);
  expect_task_failure([&] { split_and_hash_safetensors(file_.string()); }, "Cannot open file: " + file_.string());
  EXPECT_EQ(gate.opens(), 3);
}

}  // namespace
}  // namespace orvane

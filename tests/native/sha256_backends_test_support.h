// The table of SHA-256 backends that the hasher and paired-hasher tests run
// one body over: every backend and build of one this build has, skipped where
// this processor lacks it; and what a measured lane-kernel choice may be.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sha256/sha256.h"
#include "sha256/sha256_backend.h"

namespace orvane {

class Sha256BackendTest : public ::testing::TestWithParam<const Sha256Backend*> {
 protected:
  void SetUp() override {
    if (!GetParam()->cpu_supports()) GTEST_SKIP() << "this processor lacks " << GetParam()->kernel;
  }
  const Sha256Backend& backend() const { return *GetParam(); }
};

inline std::string backend_test_name(const ::testing::TestParamInfo<const Sha256Backend*>& info) {
  std::string name = info.param->kernel;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// What lane_kernel_for may give `backend` by measuring: a kernel of its list
// that this processor runs, the portable one only when no other listed one
// runs.
inline ::testing::AssertionResult is_measured_choice(const Sha256Backend& backend, const LaneKernel& chosen) {
  const LaneKernel* portable = compiled_lane_kernels().front();
  bool listed = false;
  bool another_runs = false;
  for (const LaneKernel* k : backend.lane_kernels) {
    listed |= k == &chosen;
    another_runs |= k != portable && lane_kernel_usable(*k);
  }
  if (!listed) return ::testing::AssertionFailure() << backend.kernel << " does not list " << chosen.name;
  if (!lane_kernel_usable(chosen)) return ::testing::AssertionFailure() << chosen.name << " does not run here";
  if ((&chosen == portable) == another_runs) {
    return ::testing::AssertionFailure() << backend.kernel << " got " << chosen.name
                                         << (another_runs ? " though another listed kernel runs"
                                                          : " though only the portable one runs");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvane

#define ORVANE_INSTANTIATE_FOR_EVERY_BACKEND(suite) \
  INSTANTIATE_TEST_SUITE_P(All, suite, ::testing::ValuesIn(::orvane::compiled_backends()), ::orvane::backend_test_name)

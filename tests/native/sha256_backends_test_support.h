// The table of SHA-256 backends that the hasher and paired-hasher tests run
// one body over: every backend and build of one this build has, skipped where
// this processor lacks it.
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

}  // namespace orvane

#define ORVANE_INSTANTIATE_FOR_EVERY_BACKEND(suite) \
  INSTANTIATE_TEST_SUITE_P(All, suite, ::testing::ValuesIn(::orvane::compiled_backends()), ::orvane::backend_test_name)

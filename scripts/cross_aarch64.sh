#!/usr/bin/env bash
# Builds the native tests for aarch64 with Debian's cross compiler and runs
# the SHA-256 ones under qemu-user, whose default CPU has the SHA-2
# extension: the "arm-sha2" backend against the portable one and the FIPS
# 180-4 vectors. Extra arguments replace the test filter.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/cross-aarch64
filter=${1:-'*Sha256*'}
cmake -S . -B "$dir" -G Ninja -Wno-deprecated -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DORVANE_BUILD_NATIVE_TESTS=ON -DORVANE_GTEST_SOURCE_DIR=/usr/src/googletest >/dev/null
cmake --build "$dir" --target orvane_native_tests
# A filter that matches nothing passes "0 tests": that is a failure here.
run_tests() {  # run_tests <filter> [gtest flags]
  local out status=0
  out=$(qemu-aarch64 -L /usr/aarch64-linux-gnu "$dir/orvane_native_tests" --gtest_filter="$1" "${@:2}") || status=$?
  printf '%s\n' "$out"
  ((status == 0)) || exit "$status"
  [[ $out == *"PASSED"* && $out != *"PASSED  ] 0 tests"* ]] || { echo "cross_aarch64: no test ran for $1" >&2; exit 1; }
}
run_tests "$filter" --gtest_brief=1
# The backend must have been there to test, not skipped: every backend the
# build has is in the table, and a test skips one the processor lacks.
arm=$(run_tests '*Sha256*arm_sha2*')
[[ $arm != *"SKIPPED"* ]] || { echo "cross_aarch64: arm-sha2 backend not tested"; exit 1; }

#!/usr/bin/env bash
# Builds the native tests for 32-bit x86 Linux with Debian's
# g++-i686-linux-gnu, statically linked, and runs them all: on this kernel
# where it runs i386 programs, else under qemu-user. Extra arguments become
# the test filter.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/cross-i686-linux
filter=${1:-'*'}
cmake -S . -B "$dir" -G Ninja -Wno-deprecated -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i686-linux-gnu.cmake" \
  -DORVANE_BUILD_NATIVE_TESTS=ON -DORVANE_GTEST_SOURCE_DIR=/usr/src/googletest >/dev/null
cmake --build "$dir" --target orvane_native_tests
exe=$dir/orvane_native_tests
run=()
"$exe" --gtest_list_tests >/dev/null 2>&1 || run=(qemu-i386)
"${run[@]}" "$exe" --gtest_filter="$filter" --gtest_brief=1
# The SHA extensions exist in 32-bit mode too; where the processor has them
# that backend must have run, not been skipped.
if grep -qw sha_ni /proc/cpuinfo; then
  out=$("${run[@]}" "$exe" --gtest_filter='*Sha256*/sha_ni')
  [[ $out == *"PASSED"* && $out != *"PASSED  ] 0 tests"* && $out != *"SKIPPED"* ]] || { echo "cross_i686_linux: sha_ni backend not tested"; exit 1; }
fi

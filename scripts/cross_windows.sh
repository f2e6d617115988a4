#!/usr/bin/env bash
# Builds the native tests for Windows, x86_64 and i686, with Debian's
# mingw-w64 compilers and runs them under Wine (no display needed). Extra
# arguments become the test filter.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh  # .venv has the nlohmann/json headers for these builds
filter=${1:-'*'}
target=orvane_native_tests
export WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='  # no Mono or Gecko install prompts
# The prefix, one per checkout, lives outside it: its drive Z: links to /,
# and building an sdist walks the checkout following links.
export WINEPREFIX="${TMPDIR:-/tmp}/orvane-wine-$(printf %s "$PWD" | sha256sum | cut -c1-16)"
rm -rf build/wine-prefix  # where earlier runs kept it
# One server for every run below: a run that starts while the previous run's
# server is shutting down is cut off ("recvmsg: Connection reset by peer").
mkdir -p "$WINEPREFIX"
if wineserver -k 2>/dev/null; then wineserver -w; fi  # one left by an interrupted run refuses a second
wineserver -p
trap 'wineserver -k' EXIT

# A backend the processor has must pass under Wine too, not be skipped: the
# processor checks see the real processor through Wine.
has_flags() { local f; for f; do grep -qw "$f" /proc/cpuinfo || return 1; done; }
expect_tested() {  # expect_tested <exe> <backend>
  local out
  out=$(wine "$1" --gtest_filter="*Sha256*/$2")
  [[ $out == *"PASSED"* && $out != *"PASSED  ] 0 tests"* && $out != *"SKIPPED"* ]] || { echo "cross_windows: $2 backend not tested in $1"; exit 1; }
}

for arch in x86_64 i686; do
  dir=build/cross-windows-$arch
  echo "== Windows $arch cross build, native tests under Wine"
  cmake -S . -B "$dir" -G Ninja -Wno-deprecated -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$arch-w64-mingw32.cmake" \
    -DORVANE_BUILD_NATIVE_TESTS=ON -DORVANE_GTEST_SOURCE_DIR=/usr/src/googletest \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  cmake --build "$dir" --target "$target"
  exe=$dir/$target.exe
  wine "$exe" --gtest_filter="$filter" --gtest_brief=1
  if has_flags sha_ni ssse3 sse4_1; then expect_tested "$exe" sha_ni; fi
  if [ "$arch" = x86_64 ] && has_flags avx2 bmi1 bmi2; then expect_tested "$exe" avx2; fi
done

#!/usr/bin/env bash
# Sanitizer runs in one place:
#   1. native tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   2. native tests under ThreadSanitizer (pool, tree hash, layer and chunk
#      hashing, staging);
#   3. the Python test suite against a module built with ASan + UBSan
#      (the interpreter itself is not instrumented, so the runtime is preloaded).
# Usage: scripts/sanitize.sh [native|python|all] [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
[ $# -gt 0 ] && shift
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"

native() {  # native <build dir> <sanitizers> [cmake args...]
  local dir=$1 san=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_BUILD_NATIVE_TESTS=ON -DORVANE_SANITIZE="$san" "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j2
}

if [ "$what" = native ] || [ "$what" = all ]; then
  echo "== native tests, ASan+UBSan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    native build/native-asan address,undefined -DORVANE_BUILD_BENCH=ON  # the native bench must keep building
  echo "== native tests, TSan"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 native build/native-tsan thread
fi

if [ "$what" = python ] || [ "$what" = all ]; then
  echo "== pytest against an ASan+UBSan module"
  site=build/asan-site
  rm -rf "$site"
  python -m pip install --no-build-isolation -q --no-deps --target "$site" \
    -Cbuild-dir=build/asan-module -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.ORVANE_SANITIZE=address,undefined .
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  # Python's own allocations look like leaks to LSan; everything else aborts.
  export LD_PRELOAD="$preload" PYTHONPATH="$PWD/$site" ORVANE_EXPECT_MODULE_DIR="$PWD/$site" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  python -c "import orvane_core, sys; sys.exit(0 if orvane_core.__file__.startswith('$PWD/$site') else 1)" \
    || { echo "the sanitized module is not the one imported"; exit 1; }
  python -m pytest -p no:cacheprovider "$@"
fi

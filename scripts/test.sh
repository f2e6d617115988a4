#!/usr/bin/env bash
# The whole test suite: the Python surface against a release build, then the
# native tests under AddressSanitizer + UndefinedBehaviorSanitizer and the
# threaded ones under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"

echo "== build module (release)"
python -m pip install --no-build-isolation -q . 2>&1 | grep -v '^WARNING: Location' || true
python -c 'import orvane_core' || { echo "module failed to build or import"; exit 1; }

echo "== pytest"
python -m pytest "$@"

native() {  # native <build dir> <sanitizers> [ctest args...]
  local dir=$1 san=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_BUILD_NATIVE_TESTS=ON -DORVANE_SANITIZE="$san" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error "$@"
}

echo "== native tests, ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  native build/native-asan address,undefined

echo "== native threaded tests, TSan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  native build/native-tsan thread

#!/usr/bin/env bash
# The fast inner loop between commits: the module rebuilt incrementally and
# installed into .venv, the native tests without sanitizers, then pytest on
# CPython 3.10. No wheels, cross builds, sanitizers, fuzzing or stress: that
# is `make test`. Quiet: one line per step when it passes, the step's whole
# output when it fails.
#   arguments    go to pytest (make check ARGS=...)
#   NATIVE=REGEX runs only the native tests whose names match (ctest -R);
#                NATIVE=none runs none. By default all of them, or none when
#                arguments narrow pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
native=${NATIVE:-}
if [ -z "$native" ]; then
  if [ $# -gt 0 ]; then native=none; else native=.; fi
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# step NAME COMMAND...: runs it into the log; prints the log's last line
# matching SUMMARY (when set) on success, the whole log on failure.
step() {
  local name=$1
  shift
  if "$@" >"$log" 2>&1; then
    local line=""
    # The last line matching SUMMARY, if any: awk, unlike grep, ends well without one.
    [ -n "${summary:-}" ] && line=$(awk -v re="$summary" '$0 ~ re { last = $0 } END { print last }' "$log")
    echo "ok    $name${line:+: $line}"
  else
    cat "$log"
    echo "FAIL  $name"
    exit 1
  fi
}

summary="" step "bootstrap" scripts/bootstrap.sh
summary="" step "module, incremental build into .venv" \
  python -m pip install --no-build-isolation -q --no-deps -Cbuild-dir=build/check-module .
if [ "$native" != none ]; then
  summary="" step "native tests, configure" \
    cmake -S . -B build/check-native -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_NATIVE_TESTS=ON
  summary="" step "native tests, build" cmake --build build/check-native
  summary="tests passed" step "native tests" \
    ctest --test-dir build/check-native --output-on-failure --no-tests=error -j2 -R "$native"
fi
summary="passed|failed|error" step "pytest, CPython 3.10" python -m pytest -q -p no:cacheprovider "$@"

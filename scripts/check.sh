#!/usr/bin/env bash
# The fast inner loop between commits: the module rebuilt incrementally and
# installed into .venv, the native tests without sanitizers, then pytest on
# CPython 3.10. No wheels, cross builds, sanitizers, fuzzing or stress: that
# is `make test`. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"

echo "== module, incremental build into .venv"
python -m pip install --no-build-isolation -q --no-deps -Cbuild-dir=build/check-module .
echo "== native tests"
cmake -S . -B build/check-native -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_NATIVE_TESTS=ON >/dev/null
cmake --build build/check-native
ctest --test-dir build/check-native --output-on-failure --no-tests=error -j2
echo "== pytest, CPython 3.10"
python -m pytest -q -p no:cacheprovider "$@"

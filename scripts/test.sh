#!/usr/bin/env bash
# The whole test suite: the Python surface against the release build, a
# short stress run, a short fuzz run, then every sanitizer run (native tests under ASan+UBSan and
# TSan, the Python suite against an ASan+UBSan build). Extra arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"

echo "== build module (release)"
python -m pip install --no-build-isolation -q . 2>&1 | grep -v '^WARNING: Location' || true
python -c 'import orvane_core' || { echo "module failed to build or import"; exit 1; }

echo "== pytest"
python -m pytest "$@"

echo "== stress, 8 processes x 8 threads"
python scripts/stress.py --seconds 10

scripts/fuzz.sh 20

echo "== aarch64 cross build, SHA-256 tests under qemu-user"
scripts/cross_aarch64.sh

scripts/sanitize.sh all "$@"

#!/usr/bin/env bash
# The whole test suite: the Python surface against the installed wheel, a
# short stress run, a short fuzz run, then every sanitizer run (native tests under ASan+UBSan and
# TSan, the Python suite against an ASan+UBSan build). Extra arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"

echo "== wheel (release, repaired to manylinux)"
scripts/wheel.sh

echo "== the wheel installed into a fresh venv"
venv=build/test-venv
rm -rf "$venv"
python -m venv "$venv"
"$venv/bin/python" -m pip install -q -r requirements-test.txt dist/orvane_core-*.whl
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')

echo "== pytest against the installed wheel"
ORVANE_EXPECT_MODULE_DIR="$site" "$venv/bin/pytest" "$@"

echo "== types: mypy --strict on a typed example, stubtest against the installed module"
"$venv/bin/python" -m mypy --strict --cache-dir build/mypy-cache tests/typing/usage.py
"$venv/bin/python" -m mypy.stubtest orvane_core
"$venv/bin/python" tests/typing/usage.py

echo "== stress, 8 processes x 8 threads"
"$venv/bin/python" scripts/stress.py --seconds 10

scripts/sdist_check.sh

scripts/fuzz.sh 20

echo "== aarch64 cross build, SHA-256 tests under qemu-user"
scripts/cross_aarch64.sh

scripts/sanitize.sh all "$@"

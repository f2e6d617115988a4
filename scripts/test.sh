#!/usr/bin/env bash
# The whole test suite: lint (ruff, clang-format), the Python surface against the installed wheels
# (everything under CPython 3.10 and 3.13, a staging round trip under 3.11
# and 3.12), a short stress run, a short fuzz run, the cross builds (aarch64
# and i686 Linux, Windows under Wine), then every sanitizer run (native tests under ASan+UBSan and
# TSan, the Python suite against an ASan+UBSan build). Extra arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"
# A suite cut short by a full disk fails everywhere at once; say what there was.
df -h . "${TMPDIR:-/tmp}"

scripts/lint.sh

# Every wheel must load on glibc 2.17: pip finds no wheel with another tag,
# and test_packaging.py checks the installed one.
wheel_tag=manylinux_2_17_x86_64

echo "== wheels for CPython 3.10 to 3.13 (release, repaired to manylinux)"
scripts/wheel.sh 3.10 3.11 3.12 3.13

install_wheel() {  # install_wheel <minor>: a fresh venv, build/test-venv-<minor>, with the test tools and the wheel
  local minor=$1 cp=cp${1/./} venv=build/test-venv-$1
  echo "== the CPython $minor wheel installed into a fresh venv"
  rm -rf "$venv"
  "$(scripts/find_python.sh "$minor")" -m venv "$venv"
  "$venv/bin/python" -m pip install -q -r requirements-test.txt \
    dist/orvane_core-*-"$cp-$cp"-*"$wheel_tag".whl
}
site_of() { "build/test-venv-$1/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))'; }

# The oldest and the newest interpreter run everything.
for minor in 3.10 3.13; do
  install_wheel "$minor"
  echo "== pytest against the installed CPython $minor wheel"
  ORVANE_EXPECT_MODULE_DIR="$(site_of "$minor")" ORVANE_EXPECT_WHEEL_TAG=$wheel_tag \
    "build/test-venv-$minor/bin/pytest" "$@"
done
venv=build/test-venv-3.10

echo "== types: mypy --strict on a typed example, stubtest against the installed module"
"$venv/bin/python" -m mypy --strict --cache-dir build/mypy-cache tests/typing/usage.py
"$venv/bin/python" -m mypy.stubtest --allowlist stubs/stubtest-allowlist.txt orvane_core
"$venv/bin/python" tests/typing/usage.py

# Those between: the import, a staging round trip through every function, the tags.
for minor in 3.11 3.12; do
  install_wheel "$minor"
  echo "== staging round trip and packaging checks against the installed CPython $minor wheel"
  "build/test-venv-$minor/bin/python" tests/typing/usage.py
  ORVANE_EXPECT_MODULE_DIR="$(site_of "$minor")" ORVANE_EXPECT_WHEEL_TAG=$wheel_tag \
    "build/test-venv-$minor/bin/pytest" -q tests/python/test_packaging.py
done

echo "== stress, 8 processes x 8 threads"
"$venv/bin/python" scripts/stress.py --seconds 10

scripts/sdist_check.sh

scripts/fuzz.sh 20

echo "== aarch64 cross build, SHA-256 tests under qemu-user"
scripts/cross_aarch64.sh

echo "== i686 Linux cross build, native tests"
scripts/cross_i686_linux.sh

scripts/cross_windows.sh

scripts/sanitize.sh all "$@"

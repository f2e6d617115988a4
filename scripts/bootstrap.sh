#!/usr/bin/env bash
# Installs what building needs and, unless called as `bootstrap.sh demo`,
# what testing adds: Debian packages, a python3.10 venv in .venv with the
# pinned tools. Quiet and quick when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."
level=${1:-test}
case "$level" in demo | test) ;; *) echo "usage: $0 [demo|test]" >&2; exit 2 ;; esac

# The module and the demo: a C++ compiler; CMake, Ninja and the JSON headers come from PyPI.
apt_packages=(g++)
demo_requirements=(requirements-build.txt requirements-demo.txt)
# Native tests, sanitizers, fuzzers, the cross builds (aarch64 and i686 Linux,
# Windows under Wine; GoogleTest built from Debian's sources), the native benchmarks,
# strace, which holds a call between two steps for the tests that kill or stop
# it there, and the shared-store tests (a GlusterFS volume mounted twice, one
# client's clock an hour behind through libfaketime).
test_apt_packages=(nlohmann-json3-dev libgtest-dev googletest cmake ninja-build clang libclang-rt-14-dev
  g++-aarch64-linux-gnu qemu-user libssl-dev g++-i686-linux-gnu mingw-w64 wine wine64 wine32:i386 strace
  glusterfs-server glusterfs-client faketime)
test_requirements=(requirements-dev.txt requirements-build.txt requirements-test.txt requirements-demo.txt)
if [ "$level" = test ]; then
  apt_packages+=("${test_apt_packages[@]}")
fi
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: apt-get install ${missing[*]}"
  # 32-bit Wine comes from the i386 architecture.
  if [[ " ${missing[*]} " == *":i386 "* && $(dpkg --print-foreign-architectures) != *i386* ]]; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  "$(scripts/find_python.sh 3.10)" -m venv .venv
fi
up_to_date() {  # up_to_date <stamp> <requirement files...>
  local stamp=$1
  shift
  [ -f "$stamp" ] && cat "$@" | cmp -s - "$stamp"
}
# A venv bootstrapped for the tests has everything the demo needs.
up_to_date .venv/.requirements.stamp "${test_requirements[@]}" && exit 0
requirements=("${test_requirements[@]}")
stamp=.venv/.requirements.stamp
if [ "$level" = demo ]; then
  up_to_date .venv/.requirements-demo.stamp "${demo_requirements[@]}" && exit 0
  requirements=("${demo_requirements[@]}")
  stamp=.venv/.requirements-demo.stamp
fi
.venv/bin/python -m pip install -q --upgrade pip
args=()
for r in "${requirements[@]}"; do args+=(-r "$r"); done
.venv/bin/python -m pip install -q "${args[@]}"
cat "${requirements[@]}" >"$stamp"

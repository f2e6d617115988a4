#!/usr/bin/env bash
# Installs what building and testing need: Debian packages, a python3.10 venv
# in .venv with the pinned tools. Quiet and quick when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(nlohmann-json3-dev libgtest-dev cmake g++ ninja-build clang libclang-rt-14-dev
  g++-aarch64-linux-gnu qemu-user libssl-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: apt-get install ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python310() {
  if command -v python3.10 >/dev/null 2>&1 && python3.10 -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
    command -v python3.10; return
  fi
  local root="${PYENV_ROOT:-$HOME/.pyenv}" cand
  for cand in "$root"/versions/3.10.*/bin/python3.10 /usr/bin/python3.10 /usr/local/bin/python3.10; do
    [ -x "$cand" ] && { echo "$cand"; return; }
  done
  echo "bootstrap: python3.10 not found" >&2; exit 1
}

if [ ! -x .venv/bin/python ]; then
  "$(find_python310)" -m venv .venv
fi
stamp=.venv/.requirements.stamp
if [ ! -f "$stamp" ] || ! cat requirements-dev.txt requirements-test.txt | cmp -s - "$stamp"; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cat requirements-dev.txt requirements-test.txt >"$stamp"
fi

#!/usr/bin/env bash
# Prints the path of a CPython of the given minor version (e.g. 3.12): the
# one on PATH, else pyenv's, else the system's.
set -euo pipefail
minor=$1
check="import sys; assert '%d.%d' % sys.version_info[:2] == '$minor'"
if command -v "python$minor" >/dev/null 2>&1 && "python$minor" -c "$check" 2>/dev/null; then
  command -v "python$minor"; exit 0
fi
root="${PYENV_ROOT:-$HOME/.pyenv}"
for cand in "$root"/versions/"$minor".*/bin/"python$minor" /usr/bin/"python$minor" /usr/local/bin/"python$minor"; do
  [ -x "$cand" ] && { echo "$cand"; exit 0; }
done
echo "python$minor not found" >&2
exit 1

#!/usr/bin/env bash
# Lint: ruff on the Python files (tests, bench, scripts, stubs) and
# clang-format's check of every C++ file against .clang-format. Both pinned
# in requirements-dev.txt. `scripts/lint.sh --fix` reformats the C++ instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
export PATH="$PWD/.venv/bin:$PATH"
mapfile -t cpp < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${cpp[@]}"
  exit 0
fi
echo "== ruff"
ruff check --quiet tests bench scripts stubs
echo "== clang-format"
clang-format --dry-run --Werror "${cpp[@]}"
echo "lint: ruff and clang-format found nothing (${#cpp[@]} C++ files)"

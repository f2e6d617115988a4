#!/usr/bin/env bash
# Builds the sdist and installs it into a throwaway venv with build
# isolation, so the build takes its tools and nlohmann/json from PyPI alone.
# Where a private mount namespace can be made (root), Debian's nlohmann/json
# headers and CMake package, cmake and ninja are hidden there, and .venv is
# off the PATH: only the C++ compiler is left of the machine's tools.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

out=build/sdist-check
rm -rf "$out"
.venv/bin/python -m build --sdist --no-isolation --outdir "$out/dist" .
sdist=$(echo "$out"/dist/orvane_core-*.tar.gz)
.venv/bin/python -m venv "$out/venv"
empty=$(mktemp -d)
trap 'rmdir "$empty"' EXIT

# Runs "$@" with the system's nlohmann/json, cmake and ninja out of sight.
cat >"$out/hidden.sh" <<'INNER'
set -euo pipefail
empty=$1; shift
for dir in /usr/include/nlohmann /usr/share/cmake/nlohmann_json /usr/lib/cmake/nlohmann_json; do
  if [ -d "$dir" ]; then mount --bind "$empty" "$dir"; fi
done
export PATH=/usr/local/bin:/usr/bin:/bin
for tool in cmake ninja; do
  for path in $(which -a "$tool"); do mount --bind /dev/null "$path"; done
done
if [ -e /usr/include/nlohmann/json.hpp ] || which cmake ninja; then echo "system tools still visible"; exit 1; fi
exec "$@"
INNER

install=("$out/venv/bin/python" -m pip install -q "$sdist")
if unshare --mount true 2>/dev/null; then
  echo "== sdist: pip install with build isolation, Debian's nlohmann/json, cmake and ninja hidden"
  unshare --mount bash "$out/hidden.sh" "$empty" "${install[@]}"
else
  echo "== sdist: pip install with build isolation (cannot hide Debian's nlohmann/json without a mount namespace)"
  "${install[@]}"
fi

cd "$out"  # away from the source tree: the module must come from the venv
venv/bin/python - <<'PY'
import importlib.metadata
import pathlib
import sys

import orvane_core

site = pathlib.Path(sys.prefix).resolve()
assert site in pathlib.Path(orvane_core.__file__).resolve().parents, orvane_core.__file__
assert orvane_core.hash_bytes(b"abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
assert orvane_core.__version__ == importlib.metadata.version("orvane-core")
stubs = pathlib.Path(orvane_core.__file__).parent / "orvane_core-stubs" / "__init__.pyi"
assert stubs.is_file(), stubs
print(f"sdist install OK: orvane_core {orvane_core.__version__} from {orvane_core.__file__}")
PY

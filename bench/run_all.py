"""Runs every benchmark in this folder, one after another, each in its own
interpreter (they set process-wide state such as the backend)."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
failed = 0
for path in sorted(here.glob("bench_*.py")):
    print(f"=== {path.name}", flush=True)
    failed |= subprocess.run([sys.executable, str(path)], cwd=here).returncode
sys.exit(1 if failed else 0)

import os
import subprocess
import sys
import textwrap

import pytest

import orvane_core

EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def pattern_bytes(n, modulus=251):
    """Generated fixture data: byte i is i mod 251 (no stored blobs)."""
    block = bytes(range(modulus))
    reps, rest = divmod(n, modulus)
    return block * reps + block[:rest]


def run_python(code, env=None, check=True, **kwargs):
    """Runs code in a fresh interpreter (own process-wide module state)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=600,
        **kwargs,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def write_file(tmp_path):
    """write_file(data, name="f.bin") -> str path."""

    def _write(data, name="f.bin"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return str(path)

    return _write


@pytest.fixture(autouse=True)
def _restore_process_state():
    """Tests that force a backend or resize the pool must not leak it."""
    yield
    orvane_core.set_hash_backend("auto")
    orvane_core.set_max_threads(0)

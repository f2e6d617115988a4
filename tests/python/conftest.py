import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

import orvane_core

EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def pattern_bytes(n, modulus=251):
    """Generated fixture data: byte i is i mod 251 (no stored blobs)."""
    block = bytes(range(modulus))
    reps, rest = divmod(n, modulus)
    return block * reps + block[:rest]


def run_python(code, env=None, check=True, **kwargs):
    """Runs code in a fresh interpreter (own process-wide module state).
    An env value of None removes that variable."""
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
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


@pytest.fixture
def public_dir():
    """A directory that an unprivileged user (uid 65534) can enter and write
    (pytest's tmp_path is root-only), for tests that drop root to make
    permissions bite."""
    path = tempfile.mkdtemp(prefix="orvane-public-")
    os.chmod(path, 0o777)
    yield pathlib.Path(path)
    for root, dirs, _ in os.walk(path):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(path)


@pytest.fixture
def shared_dir(public_dir):
    """public_dir as a str."""
    return str(public_dir)


def run_unprivileged(code):
    """Runs code as uid/gid 65534 after the module is imported."""
    return run_python("import os, orvane_core\nos.setgid(65534); os.setuid(65534)\n" + textwrap.dedent(code))


@pytest.fixture(autouse=True)
def _restore_process_state():
    """Tests that force a backend or resize the pool must not leak it."""
    yield
    orvane_core.set_hash_backend("auto")
    orvane_core.set_max_threads(0)


def steps_of_another_thread(call):
    """How far a spinning Python thread counts while `call` runs: a call that
    holds the interpreter lock throughout lets it count not at all."""
    counter = [0]
    started = threading.Event()
    stop = threading.Event()

    def spin():
        started.set()
        while not stop.is_set():
            counter[0] += 1

    thread = threading.Thread(target=spin)
    thread.start()
    started.wait()
    before = counter[0]
    try:
        result = call()
        return counter[0] - before, result
    finally:
        stop.set()
        thread.join()

"""stage_cdc keeps memory bounded whatever max_chunk or the file's growth: a
chunk that outgrows 64 MiB in memory continues in a temporary file in the
store. Peak memory is measured in a fresh interpreter as its VmHWM: ru_maxrss
would carry over the high-water mark of the forking pytest process, which
the kernel folds in at exec."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from conftest import file_sha, opened, read_bytes, run_python, stop_child, store_ids

MiB = 1 << 20
# The chunk itself is 256 MiB; bounded staging stays far below that (64 MiB
# cap, its buffer's growth, the interpreter).
PEAK_LIMIT = 192 * MiB

PEAK_RSS = """
def peak_rss():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
"""


@pytest.fixture
def ram_dir(tmp_path):
    """Data and store in RAM when possible, so large files cost no disk."""
    if not os.path.isdir("/dev/shm"):
        yield tmp_path
        return
    path = tempfile.mkdtemp(prefix="orvane-cdc-memory-", dir="/dev/shm")
    yield path
    shutil.rmtree(path)


def zeros_sha256(n):
    h = hashlib.sha256()
    block = bytes(MiB)
    while n:
        k = min(n, MiB)
        h.update(block[:k])
        n -= k
    return h.hexdigest()


@pytest.mark.slow
def test_one_chunk_over_the_whole_file_with_a_huge_max_chunk(ram_dir):
    # Zeros never cut before max_chunk, so the whole file is one chunk.
    size = 256 * MiB
    path = os.path.join(ram_dir, "zeros.bin")
    with open(path, "wb") as f:
        f.truncate(size)
    objects = os.path.join(ram_dir, "objects")
    proc = run_python(
        PEAK_RSS
        + textwrap.dedent(
            f"""
        import json, orvane_core
        r = orvane_core.stage_cdc({path!r}, {objects!r}, 524288, 2097152, 2**40)
        print(json.dumps([r, peak_rss()]))
        """
        )
    )
    result, peak = json.loads(proc.stdout)
    digest = zeros_sha256(size)
    assert result == {
        "whole_hash": digest,
        "bytes_written": size,
        "parts": [{"name": digest, "hash": digest, "size": size, "offset": 0, "written": True}],
    }
    assert peak < PEAK_LIMIT, f"peak RSS {peak / MiB:.0f} MiB"
    assert store_ids(objects) == {digest}


@pytest.mark.slow
def test_file_that_grows_by_256_mib_during_the_call(ram_dir):
    # The file is extended once stage_cdc reads it, that is after it measured
    # the size, and before it read to the end: all the growth belongs to the
    # last chunk.
    start, growth = 32 * MiB, 256 * MiB
    path = os.path.join(ram_dir, "growing.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(start))
    objects = os.path.join(ram_dir, "objects")
    code = PEAK_RSS + textwrap.dedent(f"""
        import json, orvane_core
        print("ready", flush=True)
        r = orvane_core.stage_cdc({path!r}, {objects!r}, 524288, 2097152, 8388608)
        print(json.dumps([r, peak_rss()]))
        """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        before = read_bytes(child.pid)
        reading = opened(path, after_reading=1)
        while not reading(child.pid):
            assert child.poll() is None, child.communicate()
            time.sleep(0.0005)
        # Held still while the file grows; it has not read to the old end yet.
        stop_child(child)
        assert read_bytes(child.pid) - before < start
        os.truncate(path, start + growth)
        child.send_signal(signal.SIGCONT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert child.returncode == 0, err
    result, peak = json.loads(out)
    parts = result["parts"]
    assert result["whole_hash"] == file_sha(path)
    assert sum(p["size"] for p in parts) == start + growth
    assert [p["offset"] for p in parts] == [sum(p["size"] for p in parts[:i]) for i in range(len(parts))]
    assert parts[-1]["size"] > growth  # no cut after the measured size
    assert all(p["size"] <= 8388608 for p in parts[:-1])
    assert peak < PEAK_LIMIT, f"peak RSS {peak / MiB:.0f} MiB"
    assert store_ids(objects) == {p["hash"] for p in parts}

"""Interpreter exit and fork() while other threads are inside the module."""
import concurrent.futures
import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

from conftest import pattern_bytes

# A call per function that gives the interpreter lock up; {plain}, {st} and
# {objects} are filled in by the child.
RELEASING_CALLS = {
    "hash_file": "orvane_core.hash_file(plain)",
    "hash_file_tree": "orvane_core.hash_file_tree(plain, 65536)",
    "chunk_and_hash_file": "orvane_core.chunk_and_hash_file(plain, 4096, 16384, 65536)",
    "stage_cdc": "orvane_core.stage_cdc(plain, objects, 4096, 16384, 65536)",
    "split_and_hash_safetensors": "orvane_core.split_and_hash_safetensors(st)",
    "stage_safetensors": "orvane_core.stage_safetensors(st, objects)",
}

EXITS_PER_FUNCTION = 24


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A plain file and a safetensors file of eight layers, 256 KiB each."""
    d = tmp_path_factory.mktemp("inputs")
    plain = d / "plain.bin"
    plain.write_bytes(pattern_bytes(1 << 18))
    header = {f"l{i}": {"dtype": "U8", "shape": [32768], "data_offsets": [i * 32768, (i + 1) * 32768]}
              for i in range(8)}
    text = json.dumps(header).encode()
    st = d / "m.safetensors"
    st.write_bytes(struct.pack("<Q", len(text)) + text + pattern_bytes(8 * 32768, 253))
    return {"plain": str(plain), "st": str(st), "objects": str(d / "objects")}


EXIT_CHILD = """
    import sys, threading, time, orvane_core
    plain, st, objects = {plain!r}, {st!r}, {objects!r}
    running = threading.Event()
    def loop():
        while True:
            {call}
            running.set()
    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    running.wait()
    time.sleep({delay})
    sys.exit(0)
"""


def exit_outcome(code):
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return "hang"
    return "ok" if proc.returncode == 0 and not proc.stderr else f"exit {proc.returncode}: {proc.stderr[-300:]}"


@pytest.mark.parametrize("name", sorted(RELEASING_CALLS))
def test_sys_exit_while_daemon_threads_are_inside_a_call(inputs, name):
    # CPython ends a daemon thread that asks for the interpreter lock during
    # finalisation; the exit races with the call, so it is repeated, at
    # staggered moments.
    codes = [textwrap.dedent(EXIT_CHILD).format(call=RELEASING_CALLS[name], delay=(i % 8) / 1000, **inputs)
             for i in range(EXITS_PER_FUNCTION)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(exit_outcome, codes))
    failures = [o for o in outcomes if o != "ok"]
    assert not failures, f"{len(failures)} of {len(outcomes)} exits failed; first: {failures[0]}"

"""Hostile arguments and many threads at once must never crash the interpreter."""
import concurrent.futures
import itertools
import os
import struct

import pytest

import orvane_core
from conftest import pattern_bytes, run_python

U64_MAX = 2**64 - 1

# Every function with arguments that reach the file system: (name, builder(path, dir) -> args).
PATH_CALLS = [
    ("hash_file", lambda p, d: (p,)),
    ("hash_file_tree", lambda p, d: (p,)),
    ("hash_file_sequential", lambda p, d: (p,)),
    ("hash_and_copy", lambda p, d: (p, os.path.join(d, "copy"))),
    ("compare_metadata", lambda p, d: (p, 0, 0)),
    ("get_file_metadata", lambda p, d: (p,)),
    ("split_and_hash_safetensors", lambda p, d: (p,)),
    ("stage_cdc", lambda p, d: (p, os.path.join(d, "objects"))),
    ("stage_safetensors", lambda p, d: (p, os.path.join(d, "objects"))),
    ("chunk_and_hash_file", lambda p, d: (p,)),
    ("restore_file", lambda p, d: ([], p, os.path.join(d, "restored"))),
]


def _hostile_values():
    return [None, 1.5, -1, 2**64, -(2**63) - 1, 10**30, [], {}, object(), b"\xff" * 3, "x" * 10000]


@pytest.mark.parametrize("name", [n for n, _ in PATH_CALLS] + ["hash_bytes", "_hash_bytes_split", "set_max_threads",
                                                              "set_hash_backend"])
def test_hostile_arguments_raise_cleanly(tmp_path, name):
    func = getattr(orvane_core, name)
    arity = func.__doc__.split("\n", 1)[0].count(":")
    for combo in itertools.product(_hostile_values(), repeat=min(arity, 2)):
        args = combo + ("x",) * max(0, arity - len(combo))
        try:
            func(*args)
        except (TypeError, ValueError, RuntimeError):
            pass


@pytest.mark.parametrize("name,build", PATH_CALLS, ids=[n for n, _ in PATH_CALLS])
def test_embedded_nul_in_any_path_is_refused(tmp_path, name, build):
    real = tmp_path / "real.bin"
    # A valid safetensors file (header "{}") that every function accepts.
    real.write_bytes(struct.pack("<Q", 2) + b"{}" + pattern_bytes(1000))
    # The part before the NUL names a real file; it must not be used silently.
    args = build(str(real) + "\0tail", str(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        getattr(orvane_core, name)(*args)
    if len(args) > 1 and isinstance(args[1], str):
        args = build(str(real), str(tmp_path) + "\0tail")
        with pytest.raises(ValueError, match="embedded null byte"):
            getattr(orvane_core, name)(*args)
    assert not (tmp_path / "objects").exists()


def test_many_threads_call_everything_at_once(tmp_path):
    data = pattern_bytes(3 * 1048576 + 5)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    expected = orvane_core.hash_bytes(data)

    def work(i):
        p = str(path)
        objects = str(tmp_path / "objects")
        results = [
            orvane_core.hash_file(p),
            orvane_core.hash_file_sequential(p),
            orvane_core.hash_file_tree(p, 65536),
            orvane_core.hash_and_copy(p, str(tmp_path / f"copy{i}")),
            orvane_core.stage_cdc(p, objects, 4096, 16384, 65536)["whole_hash"],
        ]
        orvane_core.chunk_and_hash_file(p, 4096, 16384, 65536)
        orvane_core.get_file_metadata(p)
        orvane_core.hash_backend()
        return results

    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        outcomes = list(pool.map(work, range(48)))
    tree = orvane_core.hash_file_tree(str(path), 65536)
    for r in outcomes:
        assert r == [expected, expected, tree, expected, expected]


def test_interpreter_exit_with_live_pool_and_running_threads():
    # A pool left in the slot and a daemon thread still hashing at exit must
    # not hang or crash the interpreter.
    code = """
        import threading, orvane_core, tempfile, os
        d = tempfile.mkdtemp()
        p = os.path.join(d, "f")
        with open(p, "wb") as f:
            f.write(os.urandom(1 << 22))
        orvane_core.hash_file_tree(p, 4096)
        def loop():
            while True:
                orvane_core.hash_file_tree(p, 4096)
        threading.Thread(target=loop, daemon=True).start()
        print("ok")
    """
    assert run_python(code).stdout.strip() == "ok"


def test_huge_sizes_are_refused_or_handled(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(pattern_bytes(1000))
    p = str(path)
    assert orvane_core.chunk_and_hash_file(p, 1, U64_MAX, U64_MAX)[0]["size"] == 1000
    assert orvane_core.stage_cdc(p, str(tmp_path / "o"), U64_MAX, U64_MAX, U64_MAX)["parts"][0]["size"] == 1000
    assert orvane_core.stage_safetensors is not None
    with pytest.raises(RuntimeError):
        orvane_core.stage_safetensors(p, str(tmp_path / "o2"), U64_MAX)

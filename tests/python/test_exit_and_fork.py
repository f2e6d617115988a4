"""Interpreter exit and fork() while other threads are inside the module."""
import concurrent.futures
import hashlib
import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import orvane_core
from conftest import end_to_end, pattern_bytes, run_python, st_bytes

# A call per function that gives the interpreter lock up; {plain}, {st} and
# {objects} are filled in by the child.
RELEASING_CALLS = {
    "hash_file": "orvane_core.hash_file(plain)",
    "hash_file_tree": "orvane_core.hash_file_tree(plain, 65536)",
    "chunk_and_hash_file": "orvane_core.chunk_and_hash_file(plain, 4096, 16384, 65536)",
    "stage_cdc": "orvane_core.stage_cdc(plain, objects, 4096, 16384, 65536)",
    "split_and_hash_safetensors": "orvane_core.split_and_hash_safetensors(st)",
    "stage_safetensors": "orvane_core.stage_safetensors(st, objects)",
    # Calls that also take the lock back in between, to report progress.
    "hash_file, progress": "orvane_core.hash_file(big, progress=lambda done, total: None)",
    "stage_cdc, progress": "orvane_core.stage_cdc(big, objects, progress=lambda done, total: None)",
}

EXITS_PER_FUNCTION = 24

# Against the sanitizer build the runtimes preloaded into an uninstrumented
# interpreter get in the way: the address sanitizer's own locks are not
# fork-safe, and the undefined-behaviour sanitizer reports the binding
# layer's catch of an ending thread's forced unwind as a null reference.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="process exit and fork are tested against the release build")
FORKS = 300


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A plain file, a safetensors file of eight layers of 32 KiB each, and a
    file large enough for progress reports while it is read."""
    d = tmp_path_factory.mktemp("inputs")
    plain = d / "plain.bin"
    plain.write_bytes(pattern_bytes(1 << 18))
    header = {f"l{i}": {"dtype": "U8", "shape": [32768], "data_offsets": [i * 32768, (i + 1) * 32768]}
              for i in range(8)}
    text = json.dumps(header).encode()
    st = d / "m.safetensors"
    st.write_bytes(struct.pack("<Q", len(text)) + text + pattern_bytes(8 * 32768, 253))
    big = d / "big.bin"
    big.write_bytes(pattern_bytes(24 << 20))
    return {"plain": str(plain), "st": str(st), "big": str(big), "objects": str(d / "objects")}


EXIT_CHILD = """
    import sys, threading, time, orvane_core
    plain, st, big, objects = {plain!r}, {st!r}, {big!r}, {objects!r}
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


FORK_PARENT = """
    import os, signal, sys, threading, time
    import orvane_core
    plain, st, big, objects = {plain!r}, {st!r}, {big!r}, {objects!r}
    sys.setswitchinterval(0.0005)
    calls = [
        lambda: orvane_core.hash_bytes(b"x"),
        lambda: orvane_core.hash_bytes(b"x"),
        lambda: orvane_core.hash_file_tree(plain, 65536),
        lambda: orvane_core.chunk_and_hash_file(plain, 4096, 16384, 65536),
        lambda: orvane_core.stage_cdc(plain, objects, 4096, 16384, 65536),
        lambda: orvane_core.stage_safetensors(st, objects),
    ]
    def loop(call):
        while True:
            call()
    for call in calls:
        threading.Thread(target=loop, args=(call,), daemon=True).start()
    hangs = failed = 0
    for i in range({forks}):
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a child stuck on an inherited lock ends here
            ok = orvane_core.hash_bytes(b"x") == "{x_digest}"
            ok = ok and orvane_core.hash_file_tree(plain, 65536) == "{tree_digest}"
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM:
            hangs += 1
        elif status != 0:
            failed += 1
    print(hangs, failed)
    os._exit(0)
"""


def test_fork_while_threads_hash_tree_hash_chunk_and_stage(inputs):
    # Each hasher used to take the backend lock; a child forked while another
    # thread held it blocked forever on its first hash.
    code = textwrap.dedent(FORK_PARENT).format(
        forks=FORKS, x_digest=hashlib.sha256(b"x").hexdigest(),
        tree_digest=orvane_core.hash_file_tree(inputs["plain"], 65536), **inputs)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    hangs, failed = map(int, proc.stdout.split())
    assert (hangs, failed) == (0, 0), f"{hangs} hangs and {failed} failures in {FORKS} forks"


# A progress callable that forks: the child returns into a call whose threads
# stayed in the parent.
FORKED_IN_PROGRESS = {
    "hash_file": "orvane_core.hash_file(big, progress=fork_once)",
    "stage_cdc": "orvane_core.stage_cdc(big, objects, progress=fork_once)['whole_hash']",
    "stage_safetensors": "orvane_core.stage_safetensors(st, objects, progress=fork_once)['parts'][-1]['hash']",
}


@pytest.mark.parametrize("name", FORKED_IN_PROGRESS)
def test_fork_inside_progress_fails_the_child_and_spares_the_parent(tmp_path, name):
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(512 << 20)
    st = tmp_path / "model.safetensors"
    st.write_bytes(st_bytes(end_to_end({f"l{i}": 64 << 20 for i in range(8)})))
    with open(st, "r+b") as f:
        f.truncate(f.seek(0, 2) + (512 << 20))
    expected = {
        "hash_file": hashlib.sha256(bytes(512 << 20)).hexdigest(),
        "stage_cdc": hashlib.sha256(bytes(512 << 20)).hexdigest(),
        "stage_safetensors": hashlib.sha256(bytes(64 << 20)).hexdigest(),
    }[name]
    out = run_python(f"""
        import os, time, orvane_core
        big, st, objects = {str(big)!r}, {str(st)!r}, {str(tmp_path / "objects")!r}
        parent, children = os.getpid(), []
        def fork_once(done, total):
            if os.getpid() == parent and not children and done < total:
                children.append(os.fork())
        try:
            result = {FORKED_IN_PROGRESS[name]}
        except RuntimeError as e:
            if os.getpid() != parent:
                print("child:", e, flush=True)
                os._exit(0)
            raise
        if os.getpid() != parent:
            print("child finished", flush=True)
            os._exit(1)
        deadline = time.monotonic() + 60
        while os.waitpid(children[0], os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(children[0], 9)
                print("child hung")
                break
            time.sleep(0.05)
        print("parent:", result)
    """).stdout.splitlines()
    assert out == ["child: Cannot continue a call in a forked child process", f"parent: {expected}"]

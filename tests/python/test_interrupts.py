"""Long calls answer Ctrl-C and report progress."""
import hashlib
import os
import shutil
import tempfile
import textwrap
import threading
from pathlib import Path

import pytest

import orvane_core
from conftest import (MIB, TEMP_PREFIXES, end_to_end, interrupt_child, opened, pattern_bytes, run_python, signal_child,
                      st_bytes, store_ids, threaded)

GIB = 1 << 30


def sparse_safetensors(path, layer_sizes):
    header = st_bytes(end_to_end({f"layer{i}": size for i, size in enumerate(layer_sizes)}))
    data_len = sum(layer_sizes)
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(len(header) + data_len)


@pytest.fixture(scope="module")
def big_inputs(tmp_path_factory):
    """Sparse files of 4 GiB: long enough to be interrupted on any backend,
    cheap to make."""
    work = tmp_path_factory.mktemp("interrupts")
    big = work / "big.bin"
    with open(big, "wb") as f:
        f.truncate(4 * GIB)
    sparse_safetensors(work / "big.safetensors", [256 * MIB] * 16)
    return work


# Each long call, as the child process runs it.
INTERRUPTED_CALLS = {
    "hash_file": "orvane_core.hash_file(big)",
    "hash_file_sequential": "orvane_core.hash_file_sequential(big)",
    "hash_file_tree": "orvane_core.hash_file_tree(big)",
    "hash_and_copy": "orvane_core.hash_and_copy(big, os.path.join(out, 'copy.bin'))",
    "split_and_hash_safetensors": "orvane_core.split_and_hash_safetensors(st)",
    "stage_safetensors": "orvane_core.stage_safetensors(st, objects)",
    "stage_safetensors_small_cap": "orvane_core.stage_safetensors(st, objects, 1 << 20)",
    "chunk_and_hash_file": "orvane_core.chunk_and_hash_file(big)",
    "stage_cdc": "orvane_core.stage_cdc(big, objects)",
    "hash_bytes": "orvane_core.hash_bytes(data)",
    "_hash_bytes_split": "orvane_core._hash_bytes_split(data, [12345, 1 << 30])",
}

# A shell that starts the tests in the background leaves SIGINT ignored, and
# the children would inherit that; they install Python's handler themselves.
# Two workers, as on the smallest machine: on many cores a parallel call over
# 4 GiB could end before the signal.
CHILD = """
import os, signal, sys, time, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
orvane_core.set_max_threads(2)
work, out = sys.argv[1], sys.argv[2]
big, st = os.path.join(work, "big.bin"), os.path.join(work, "big.safetensors")
objects = os.path.join(out, "objects")
data = bytes(4 << 30) if {needs_data} else None
print("ready", flush=True)
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("name", INTERRUPTED_CALLS)
def test_sigint_stops_the_call_quickly_and_cleanly(big_inputs, tmp_path, memory_dir, name):
    call = INTERRUPTED_CALLS[name]
    code = CHILD.format(call=call, needs_data="data" in call)
    # What a call writes goes into memory: a write to a busy disk already
    # under way is waited for.
    out = memory_dir if name.startswith(("stage_", "hash_and_copy")) else tmp_path
    # The input in memory is held by no file: the call's threads show it at work.
    under_way = threaded if "data" in call else opened(big_inputs, after_reading=64 * MIB)
    assert interrupt_child(code, big_inputs, out, under_way=under_way) < 0.5
    store_ids(out / "objects")


def test_call_on_another_thread_is_not_stopped_by_a_signal(tmp_path):
    data = pattern_bytes(64 * MIB)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    out = run_python(f"""
        import os, signal, threading, orvane_core
        signal.signal(signal.SIGINT, signal.default_int_handler)
        results = []
        done = threading.Event()
        sent = threading.Event()
        def under_way(done_bytes, total):  # inside the thread's call: the signal comes now
            if not sent.is_set():
                sent.set()
                os.kill(os.getpid(), signal.SIGINT)
        finished = threading.Event()
        def work():  # hashes until the main thread has had its signal, however fast
            try:
                while not done.is_set():
                    results.append(orvane_core.hash_file({str(path)!r}, progress=under_way))
            finally:
                finished.set()
        t = threading.Thread(target=work)
        # Waited for on an event: a Thread.join that a signal interrupts can
        # return at once the next time.
        try:
            t.start()
            finished.wait()
        except KeyboardInterrupt:
            print("main interrupted")
        done.set()
        finished.wait()
        t.join()
        print(len(set(results)), results[0])
    """).stdout.split("\n")
    assert out[0] == "main interrupted"
    assert out[1] == f"1 {hashlib.sha256(data).hexdigest()}"


def make_store_call(name, tmp_path):
    """(call taking progress=, description of its input size)"""
    data = pattern_bytes(20 * MIB + 7)
    plain = tmp_path / "plain.bin"
    plain.write_bytes(data)
    header = st_bytes(end_to_end({f"layer{i}": size for i, size in enumerate([5 * MIB, 3, 12 * MIB, 3 * MIB])}))
    st = tmp_path / "model.safetensors"
    st.write_bytes(header + data[: 20 * MIB + 3])
    objects = str(tmp_path / "objects")
    calls = {
        "hash_file": (lambda **kw: orvane_core.hash_file(str(plain), **kw), plain),
        "hash_file_sequential": (lambda **kw: orvane_core.hash_file_sequential(str(plain), **kw), plain),
        "hash_file_tree": (lambda **kw: orvane_core.hash_file_tree(str(plain), 1 << 20, **kw), plain),
        "hash_and_copy": (lambda **kw: orvane_core.hash_and_copy(str(plain), str(tmp_path / "copy"), **kw), plain),
        "split_and_hash_safetensors": (lambda **kw: orvane_core.split_and_hash_safetensors(str(st), **kw), st),
        "stage_safetensors": (lambda **kw: orvane_core.stage_safetensors(str(st), objects, 4 * MIB, **kw), st),
        "chunk_and_hash_file": (lambda **kw: orvane_core.chunk_and_hash_file(str(plain), **kw), plain),
        "stage_cdc": (lambda **kw: orvane_core.stage_cdc(str(plain), objects, **kw), plain),
    }
    return calls[name]


PROGRESS_CALLS = ["hash_file", "hash_file_sequential", "hash_file_tree", "hash_and_copy",
                  "split_and_hash_safetensors", "stage_safetensors", "chunk_and_hash_file", "stage_cdc"]


@pytest.mark.parametrize("name", PROGRESS_CALLS)
def test_progress_climbs_to_the_total_on_the_calling_thread(tmp_path, name):
    call, path = make_store_call(name, tmp_path)
    total = os.path.getsize(path)
    without = call()
    shutil.rmtree(tmp_path / "objects", ignore_errors=True)  # staging writes again
    seen = []
    with_progress = call(progress=lambda done, size: seen.append((done, size, threading.get_ident())))
    assert with_progress == without
    assert seen[-1] == (total, total, threading.get_ident())
    assert all(size == total and ident == threading.get_ident() for _, size, ident in seen)
    dones = [done for done, _, _ in seen]
    assert dones == sorted(dones) and 0 <= dones[0]


@pytest.mark.parametrize("name", PROGRESS_CALLS)
def test_exception_from_progress_stops_the_call(tmp_path, name):
    call, _ = make_store_call(name, tmp_path)

    class Stop(Exception):
        pass

    def progress(done, total):
        raise Stop(done)

    with pytest.raises(Stop):
        call(progress=progress)
    assert not [n for n in os.listdir(tmp_path) if n.startswith(TEMP_PREFIXES)]
    if os.path.isdir(tmp_path / "objects"):
        store_ids(tmp_path / "objects")


def test_progress_must_be_callable(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x")
    with pytest.raises(TypeError):
        orvane_core.hash_file(str(path), progress=42)
    with pytest.raises(TypeError):
        orvane_core.hash_file(str(path), None)  # keyword-only


# Tiny inputs cut into one-byte pieces: seconds of work on few bytes.
TINY_PIECE_CALLS = {
    "hash_file_tree": "orvane_core.hash_file_tree(small, 1, **kw)",
    "chunk_and_hash_file": "orvane_core.chunk_and_hash_file(small, 1, 1, 1, **kw)",
    "stage_cdc": "orvane_core.stage_cdc(small, objects, 1, 1, 1, **kw)",
}


@pytest.mark.parametrize("with_progress", [True, False])
@pytest.mark.parametrize("name", TINY_PIECE_CALLS)
def test_sigint_and_progress_on_tiny_pieces(tmp_path, name, with_progress):
    small = tmp_path / "small.bin"
    small.write_bytes(pattern_bytes(1 * MIB))
    marker = tmp_path / "progress-seen"
    code = textwrap.dedent(f"""
        import os, signal, time, orvane_core
        signal.signal(signal.SIGINT, signal.default_int_handler)
        small, objects, marker = {str(small)!r}, {str(tmp_path / "objects")!r}, {str(marker)!r}
        calls = []
        def progress(done, total):
            calls.append(done)
            open(marker, "a").close()
        kw = {{"progress": progress}} if {with_progress} else {{}}
        # Two workers, as on the smallest machine.
        orvane_core.set_max_threads(2)
        print("ready", flush=True)
        try:
            {TINY_PIECE_CALLS[name]}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), len(calls), flush=True)
    """)
    # The call's threads show it at work; with a callable, once it was called.
    answer, (progress_calls,) = signal_child(
        code, under_way=lambda pid: (marker.exists() or not with_progress) and threaded(pid))
    # Seconds of work remained: a generous bound still tells an answer from none.
    assert answer < 1.7
    assert (int(progress_calls) >= 1) == with_progress
    if name == "stage_cdc":
        store_ids(tmp_path / "objects")


def many_layers_safetensors(path, count, size):
    header = st_bytes(end_to_end({f"l{i}": size for i in range(count)}))
    path.write_bytes(header + pattern_bytes(count * size))


# Below 8 MiB, with a check that stops the call and takes the store's writes
# away at once: what was finished must not be published after it, nor a
# failure to publish replace the caller's exception.
STOPPED_BELOW_8_MIB = {
    "stage_cdc": "orvane_core.stage_cdc(small, objects, 1, 1, 1, progress=stop)",
    "stage_safetensors": "orvane_core.stage_safetensors(st, objects, progress=stop)",
}


@pytest.mark.parametrize("raise_how", ["own exception", "sigint"])
@pytest.mark.parametrize("name", STOPPED_BELOW_8_MIB)
def test_stop_below_8_mib_propagates_unchanged_when_publishing_would_fail(public_dir, name, raise_how):
    small = public_dir / "small.bin"
    small.write_bytes(pattern_bytes(256 * 1024))
    st = public_dir / "many.safetensors"
    many_layers_safetensors(st, 60000, 1)
    assert st.stat().st_size < 8 * MIB
    raise_line = "raise Mine('own')" if raise_how == "own exception" else "os.kill(os.getpid(), signal.SIGINT)"
    # Unprivileged, so that read-only directories refuse the renames.
    proc = run_python(f"""
        import os, signal, orvane_core
        os.setgid(65534); os.setuid(65534)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        small, st, objects = {str(small)!r}, {str(st)!r}, {str(public_dir / "objects")!r}
        class Mine(Exception):
            pass
        def stop(done, total):
            # From here on no object can be written or renamed into place.
            for root, dirs, _ in os.walk(objects):
                os.chmod(root, 0o555)
            {raise_line}
        try:
            {STOPPED_BELOW_8_MIB[name]}
            print("finished")
        except (Mine, KeyboardInterrupt) as e:
            print(type(e).__name__, e)
    """)
    expected = "Mine own" if raise_how == "own exception" else "KeyboardInterrupt"
    assert proc.stdout.strip() == expected, proc.stdout + proc.stderr


@pytest.fixture(scope="module")
def crowded_store(tmp_path_factory):
    """A store of 200,000 empty object entries and as many young temporary
    files, in memory where there is some: walking it takes a while."""
    root = Path(tempfile.mkdtemp(dir="/dev/shm", prefix="orvane-test-")) if os.path.isdir("/dev/shm") \
        else tmp_path_factory.mktemp("crowded")
    objects = root / "objects"
    for shard in range(256):
        directory = objects / f"{shard:02x}"
        directory.mkdir(parents=True)
        for i in range(200_000 // 256):
            for name in (f"{i:062x}", f"rest.tmp.{i}"):
                os.close(os.open(directory / name, os.O_CREAT | os.O_WRONLY, 0o444))
    yield objects
    shutil.rmtree(root, ignore_errors=True)


WALKING_CHILD = """
import signal, sys, time, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
objects, call = sys.argv[1], sys.argv[2]
# Two workers, as on the smallest machine: on many cores a walk of the whole
# store could end before the signal.
orvane_core.set_max_threads(2)
calls = {
    "verify_objects": lambda: orvane_core.verify_objects(objects),
    "verify_objects with progress": lambda: orvane_core.verify_objects(objects, progress=lambda done, total: None),
    "clean_temp_files": lambda: orvane_core.clean_temp_files(objects),
    "collect_objects walking": lambda: orvane_core.collect_objects(objects, []),
    "collect_objects removing": lambda: orvane_core.collect_objects(objects, [], min_age_seconds=0),
}
print("ready", flush=True)
try:
    calls[call]()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.slow
# Removing objects changes the store: that case comes last.
@pytest.mark.parametrize("call", ["verify_objects", "verify_objects with progress", "clean_temp_files",
                                  "collect_objects walking", "collect_objects removing"])
def test_sigint_stops_the_walk_of_a_large_store(crowded_store, call):
    assert interrupt_child(WALKING_CHILD, crowded_store, call, under_way=opened(crowded_store, after_entries=16)) < 0.1

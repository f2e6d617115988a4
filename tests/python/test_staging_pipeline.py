"""Staging of files large enough for the helper thread: the calling thread
reads and hashes the file while the helper hashes and publishes the parts.
Everything a caller sees must be what one thread doing it all gives."""
import os
import random
import re
import shutil
import tempfile
import time

import pytest

import orvane_core
from conftest import MIB, error_in_child, layer, random_bytes, run_python, sha, st_bytes, store_ids

def checkpoint(tmp_path, sizes, gap=0, seed=1):
    """Layers of the given sizes, `gap` unused bytes before each and at the end."""
    header, pos = {}, 0
    for i, size in enumerate(sizes):
        pos += gap
        header[f"l{i}"] = layer(pos, pos + size)
        pos += size
    raw = st_bytes(header, random_bytes(pos + gap, seed))
    path = tmp_path / "model.safetensors"
    path.write_bytes(raw)
    return str(path), raw


@pytest.fixture
def memory_dir():
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    path = tempfile.mkdtemp(dir="/dev/shm")
    yield path
    shutil.rmtree(path)


# Small and large layers, gaps, an empty layer, repeats of one content.
LAYERS = [MIB // 3, 3 * MIB, 0, 2 * MIB + 7, 5 * MIB, MIB, 1, 4 * MIB + 1]


@pytest.mark.parametrize(
    "call, cap",
    [
        ("safetensors", 32 * MIB),  # every layer from memory
        ("safetensors", MIB),  # the larger ones through temporary files
        ("safetensors", 0),  # every non-empty one through a file
        ("cdc", None),
        ("cdc-small-chunks", None),
    ],
)
@pytest.mark.parametrize("where", ["tmp", "memory"])
def test_results_and_store_do_not_depend_on_the_helper_thread(tmp_path, request, call, cap, where):
    # In memory the objects are written by one flusher, on a disk by four.
    path, raw = checkpoint(tmp_path, LAYERS, gap=333)
    if where == "memory":
        tmp_path = type(tmp_path)(request.getfixturevalue("memory_dir"))

    def stage(objects):
        if call == "safetensors":
            return orvane_core.stage_safetensors(path, str(objects), cap)
        if call == "cdc":
            return orvane_core.stage_cdc(path, str(objects))
        return orvane_core.stage_cdc(path, str(objects), 4096, 16384, 65536)

    threaded = stage(tmp_path / "threaded")
    orvane_core.set_max_threads(1)
    alone = stage(tmp_path / "alone")
    assert threaded == alone
    assert threaded["whole_hash"] == sha(raw)
    for p in threaded["parts"]:
        assert p["hash"] == sha(raw[p["offset"] : p["offset"] + p["size"]])
    assert store_ids(str(tmp_path / "threaded")) == store_ids(str(tmp_path / "alone")) == {
        p["hash"] for p in threaded["parts"]
    }
    # Re-staging into the full store writes nothing, on either path.
    again = stage(tmp_path / "threaded")
    assert again["bytes_written"] == 0 and not any(p["written"] for p in again["parts"])


AHEAD = [MIB // 2, MIB // 2, 3 * MIB] + [MIB // 4] * 24


@pytest.mark.parametrize(
    "cap, sizes, limit, message",
    [
        (32 * MIB, AHEAD, 2 * MIB, "Failed writing object {id}: File too large"),
        (MIB, AHEAD, 2 * MIB, "Failed writing temp staging file for layer 'l2' in {path}: File too large"),
        # Far into a part streamed to its file, with more of it queued for
        # the thread that writes it.
        (MIB, AHEAD[:2] + [40 * MIB] + AHEAD[3:], 20 * MIB,
         "Failed writing temp staging file for layer 'l2' in {path}: File too large"),
    ],
)
def test_publish_failure_while_the_reader_is_ahead(tmp_path, cap, sizes, limit, message):
    # l2 is the first part above the file size limit; the reader has long
    # read the layers after it when its publish fails.
    path, raw = checkpoint(tmp_path, sizes)
    objects = str(tmp_path / "objects")
    message_got = error_in_child(f"orvane_core.stage_safetensors({path!r}, {objects!r}, {cap})", fsize_limit=limit)
    d = len(raw) - sum(sizes)
    starts = [d + sum(sizes[:i]) for i in range(len(sizes))]
    ids = [sha(raw[s : s + n]) for s, n in zip(starts, sizes)]
    assert message_got == message.format(id=ids[2], path=path)
    # The parts before it are published, nothing after it; no temporary file.
    assert store_ids(objects) == {sha(raw[:d]), ids[0], ids[1]}


def test_read_failure_while_parts_are_being_published(tmp_path):
    # The file is cut short from the first progress report, which comes
    # before 64 MiB are read; the layers read before the cut are all
    # published, those after it are not.
    sizes = [MIB] * 128
    path, raw = checkpoint(tmp_path, sizes, seed=2)
    objects = str(tmp_path / "objects")
    cut = len(raw) - 16 * MIB

    def progress(done, total):
        if os.path.getsize(path) > cut:
            os.truncate(path, cut)

    with pytest.raises(RuntimeError) as err:
        orvane_core.stage_safetensors(path, objects, progress=progress)
    failed = next(i for i in range(len(sizes)) if str(err.value) == f"Truncated read for layer 'l{i}' in {path}")
    d = len(raw) - sum(sizes)
    ids = [sha(raw[d + i * MIB : d + (i + 1) * MIB]) for i in range(len(sizes))]
    assert store_ids(objects) == {sha(raw[:d])} | set(ids[:failed])


def test_rename_refused_behind_the_helper_fails_the_call_and_keeps_earlier_parts(public_dir):
    # Every layer streams into a temporary file in the store's root; the
    # rename into the read-only shard directory of one of them is refused
    # while the helper is writing the layers after it.
    sizes = [MIB // 2] * 24
    path, raw = checkpoint(public_dir, sizes, seed=3)
    d = len(raw) - sum(sizes)
    ids = [sha(raw[d + i * (MIB // 2) : d + (i + 1) * (MIB // 2)]) for i in range(len(sizes))]
    shards = [i[:2] for i in [sha(raw[:d])] + ids]
    blocked = next(k for k in range(4, len(ids)) if shards.index(ids[k][:2]) == k + 1)
    objects = public_dir / "objects"
    os.makedirs(objects / ids[blocked][:2])
    os.chmod(objects, 0o777)
    os.chmod(objects / ids[blocked][:2], 0o555)
    message = error_in_child(f"orvane_core.stage_safetensors({path!r}, {str(objects)!r}, 0)", nobody=True)
    assert message == f"Failed to publish object {ids[blocked]}: Permission denied"
    assert store_ids(str(objects)) == {sha(raw[:d])} | set(ids[:blocked])


def test_ctrl_c_while_objects_are_being_flushed(tmp_path):
    # Tiny chunks on a disk: the reader reaches the end before their flushes
    # and renames do, and Ctrl-C stops them between two objects. How many
    # are published by then depends on the disk (a fast one may finish all
    # of them; the native suite stops a slowed one deterministically).
    data = random_bytes(32 * MIB, 4)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    sizes = (4096, 16384, 65536)
    chunks = [c["hash"] for c in orvane_core.chunk_and_hash_file(str(path), *sizes)]
    objects = tmp_path / "objects"
    proc = run_python(f"""
        import os, signal, orvane_core
        signal.signal(signal.SIGINT, signal.default_int_handler)
        objects = {str(objects)!r}
        def progress(done, total):
            if done == total:
                os.kill(os.getpid(), signal.SIGINT)
        try:
            orvane_core.stage_cdc({str(path)!r}, objects, *{sizes!r}, progress=progress)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert proc.stdout.split() == ["interrupted"], proc.stdout + proc.stderr
    published = store_ids(str(objects))
    # In file order, up to where the flushes were stopped.
    assert published == set(chunks[: len(published)])


# Hundreds of small layers, a few large ones streamed through temporary
# files, gaps between them: every hand-off between the reader, the
# whole-file stream and the parts' hashing has something to do.
MIXED = [1000 + 37 * i % 2000 for i in range(300)] + [6 * MIB + 5, 3 * MIB, 9 * MIB + 1] + [MIB // 8] * 40

MIXED_CALLS = {
    "safetensors in memory": lambda path, objects, **kw: orvane_core.stage_safetensors(path, objects, 32 * MIB, **kw),
    "safetensors spilled": lambda path, objects, **kw: orvane_core.stage_safetensors(path, objects, MIB, **kw),
    "cdc": lambda path, objects, **kw: orvane_core.stage_cdc(path, objects, 1024, 4096, 16384, **kw),
    "cdc large chunks": lambda path, objects, **kw: orvane_core.stage_cdc(path, objects, 65536, MIB // 2, 4 * MIB, **kw),
}


@pytest.fixture
def mixed_checkpoint(tmp_path):
    return checkpoint(tmp_path, MIXED, gap=101, seed=5)


@pytest.mark.parametrize("call", MIXED_CALLS)
@pytest.mark.usefixtures("many_cpus")
@pytest.mark.parametrize("threads", [1, 2, 3, 4, 8])
def test_results_and_store_do_not_depend_on_the_pool_size(tmp_path, mixed_checkpoint, call, threads):
    # One thread does every step in turn; two pair the whole file with each
    # part; three or more give the whole file a thread of its own; from four
    # the chunks of the larger CDC calls are cut ahead on the pool.
    path, raw = mixed_checkpoint
    stage = MIXED_CALLS[call]
    orvane_core.set_max_threads(1)
    alone = stage(path, str(tmp_path / "alone"))
    orvane_core.set_max_threads(threads)
    pooled = stage(path, str(tmp_path / "pooled"))
    assert pooled == alone
    assert pooled["whole_hash"] == sha(raw)
    assert len(pooled["parts"]) > (8 if call == "cdc large chunks" else 40)
    for p in pooled["parts"]:
        assert p["hash"] == sha(raw[p["offset"] : p["offset"] + p["size"]])
    assert store_ids(str(tmp_path / "pooled")) == store_ids(str(tmp_path / "alone")) == {
        p["hash"] for p in pooled["parts"]
    }
    again = stage(path, str(tmp_path / "pooled"))
    assert again["whole_hash"] == pooled["whole_hash"] and again["bytes_written"] == 0


def with_runs(size, seed):
    """Random bytes crossed by runs of zeros and of a 3-byte pattern, some
    MiB long: stretches where only the maximum cuts, or nothing does."""
    data = bytearray(random_bytes(size, seed))
    rng = random.Random(seed)
    for _ in range(8):
        at = rng.randrange(size)
        n = min(rng.randrange(6 * MIB), size - at)
        data[at : at + n] = bytes(n) if rng.random() < 0.5 else (b"\x01\x02\x03" * (n // 3 + 1))[:n]
    return bytes(data)


DEFAULT_SIZES = (524288, 2097152, 8388608)
SMALL_SIZES = (4096, 16384, 65536)


@pytest.mark.parametrize(
    "data, sizes",
    [
        # Sized from 72 MiB, where the default sizes start cutting ahead.
        pytest.param(lambda: random_bytes(72 * MIB, 1), DEFAULT_SIZES, id="random at the threshold"),
        pytest.param(lambda: with_runs(88 * MIB + 12345, 2), DEFAULT_SIZES, id="runs, default sizes"),
        pytest.param(lambda: bytes(80 * MIB), (524288, 2097152, 2**40), id="zeros, no maximum"),
        pytest.param(lambda: with_runs(40 * MIB + 1, 3), SMALL_SIZES, id="runs, small chunks"),
        pytest.param(lambda: bytes(range(7)) * (4 * MIB), SMALL_SIZES, id="short pattern"),
        pytest.param(lambda: random_bytes(24 * MIB + 7, 4), (65536, 65536, 65536), id="fixed-size chunks"),
        pytest.param(lambda: random_bytes(20 * MIB, 5), (3, 1024, 4096), id="minimum below the hash window"),
    ],
)
@pytest.mark.usefixtures("many_cpus")
@pytest.mark.parametrize("threads", [4, 8])
def test_chunks_cut_ahead_on_the_pool_are_the_serial_cutters(memory_dir, data, sizes, threads):
    # From four workers the reader hands a large file's stretches to the pool
    # to cut while it reads on, and carries its own cut into each.
    raw = data()
    path = os.path.join(memory_dir, "blob.bin")
    with open(path, "wb") as f:
        f.write(raw)
    orvane_core.set_max_threads(1)
    alone = orvane_core.stage_cdc(path, os.path.join(memory_dir, "alone"), *sizes)
    serial = orvane_core.chunk_and_hash_file(path, *sizes)
    orvane_core.set_max_threads(threads)
    ahead = orvane_core.stage_cdc(path, os.path.join(memory_dir, "ahead"), *sizes)
    assert ahead == alone
    assert [(p["offset"], p["size"], p["hash"]) for p in ahead["parts"]] == [
        (c["offset"], c["size"], c["hash"]) for c in serial
    ]
    assert ahead["whole_hash"] == sha(raw)
    assert store_ids(os.path.join(memory_dir, "ahead")) == {c["hash"] for c in serial}


def tasks():
    return len(os.listdir("/proc/self/task"))


def wait_for_tasks(count):
    # A joined thread leaves /proc a moment after its join returns.
    for _ in range(10000):
        if tasks() <= count:
            return True
        time.sleep(0.001)
    return False


class Stop(Exception):
    pass


@pytest.mark.parametrize(
    "call, failure",
    [(call, "progress raises") for call in MIXED_CALLS]
    # A chunked file cut short is only a shorter file.
    + [("safetensors in memory", "input truncated"), ("safetensors spilled", "input truncated")],
)
@pytest.mark.usefixtures("many_cpus")
@pytest.mark.parametrize("threads", [3, 8])
def test_failure_beside_the_whole_file_thread_publishes_whole_parts_and_ends_every_thread(
    tmp_path, call, failure, threads
):
    # A long tail keeps the call at work after its first progress report,
    # which comes within the first 64 MiB read: the cut, 48 MiB before the
    # end, is still ahead of the reader then.
    tail = [MIB] * 160
    path, raw = checkpoint(tmp_path, MIXED + tail if call.startswith("safetensors") else MIXED, seed=6)
    if call.startswith("cdc"):
        with open(path, "ab") as f:
            f.truncate(len(raw) + 64 * MIB)
        raw += bytes(64 * MIB)
    objects = str(tmp_path / "objects")
    orvane_core.set_max_threads(threads)
    # The pool's workers stay, and may cut ahead: they are there before.
    (tmp_path / "tree").write_bytes(bytes(8 * 4096))
    orvane_core.hash_file_tree(str(tmp_path / "tree"), 4096)
    before = tasks()
    cut = len(raw) - 48 * MIB

    def progress(done, total):
        if done == total:
            return
        if failure == "progress raises":
            raise Stop(done)
        if os.path.getsize(path) > cut:
            os.truncate(path, cut)

    with pytest.raises((Stop, RuntimeError)) as err:
        MIXED_CALLS[call](path, objects, progress=progress)
    if failure == "progress raises":
        assert err.type is Stop
    else:
        assert re.fullmatch(f"Truncated read for layer '.*' in {re.escape(path)}", str(err.value))
    assert wait_for_tasks(before), "a staging thread outlived its call"
    # Only whole objects of the file's own parts, no temporary file.
    published = store_ids(objects)
    if failure == "progress raises":
        expected = MIXED_CALLS[call](path, str(tmp_path / "reference"))
        assert published <= {p["hash"] for p in expected["parts"]}
    else:
        # Whole layers only, as the file had them, nothing of the layer the
        # cut ended. The first progress call may come after the reader has
        # passed the cut, so layers beyond it may be whole too.
        header_size = len(raw) - sum(MIXED + tail)
        whole = {sha(raw[:header_size])}
        at = header_size
        for size in MIXED + tail:
            whole.add(sha(raw[at : at + size]))
            at += size
        assert published <= whole

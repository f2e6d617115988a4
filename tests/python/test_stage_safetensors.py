"""stage_safetensors: one pass hashes the file and its layers and publishes them."""

import json
import os
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from safetensors.numpy import save_file

import orvane_core
from conftest import end_to_end, layer, long_objects_root, obj, pattern_bytes, run_python, sha, st_bytes, store_ids
from test_stage_cdc_memory import MiB as MIB

def check_staged(result, path, objects):
    """The result agrees with split_and_hash_safetensors and hash_file, and the
    store holds every part with exactly its bytes."""
    assert list(result) == ["whole_hash", "bytes_written", "parts"]
    assert result["whole_hash"] == orvane_core.hash_file(path)
    split = orvane_core.split_and_hash_safetensors(path)
    assert [{k: p[k] for k in ("name", "hash", "size", "offset")} for p in result["parts"]] == split
    with open(path, "rb") as f:
        raw = f.read()
    for p in result["parts"]:
        assert list(p) == ["name", "hash", "size", "offset", "written"]
        with open(obj(objects, p["hash"]), "rb") as f:
            assert f.read() == raw[p["offset"] : p["offset"] + p["size"]]
    assert result["bytes_written"] == sum(p["size"] for p in result["parts"] if p["written"])
    assert {p["hash"] for p in result["parts"]} <= store_ids(objects)


def staging_outcome(path, objects, cap=None, nobody=False, fsize_limit=None):
    """Stages in a fresh interpreter; returns ("ok", result) or ("error", message)."""
    args = f"{path!r}, {objects!r}" + ("" if cap is None else f", {cap}")
    proc = run_python(
        f"""
        import json, os, resource, signal
        if {fsize_limit!r} is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, ({fsize_limit!r}, {fsize_limit!r}))
        if {nobody!r}:
            os.setgid(65534); os.setuid(65534)
        import orvane_core
        try:
            out = ("ok", orvane_core.stage_safetensors({args}))
        except RuntimeError as e:
            out = ("error", str(e))
        print(json.dumps(out))
        """
    )
    kind, value = json.loads(proc.stdout)
    return kind, value


def hand_made(data_len, header):
    return st_bytes(header, pattern_bytes(data_len, 241))


def real_file(tmp_path):
    tensors = {
        "embed": np.arange(3000, dtype=np.float32),
        "empty": np.zeros((0, 4), dtype=np.float16),
        "bias": np.linspace(0, 1, 33).astype(np.float64),
        "modèle.权重": np.arange(4096, dtype=np.uint8),
        "over_cap": np.arange(4097, dtype=np.uint8),
        "same_as_other": np.arange(4096, dtype=np.uint8),
    }
    path = str(tmp_path / "real.safetensors")
    save_file(tensors, path)
    with open(path, "rb") as f:
        return f.read()


FILES = {
    "real": real_file,
    # Gap before the first layer and between layers, trailing bytes.
    "gaps_and_trailing": lambda _: hand_made(9000, {"b": layer(5000, 8000), "a": layer(100, 4196), "e": layer(4196, 4196)}),
    "header_only_with_trailing": lambda _: hand_made(100, {}),
    # A layer exactly at the test cap and one just above it, touching.
    "at_and_above_cap": lambda _: hand_made(8193, {"at": layer(0, 4096), "above": layer(4096, 8193)}),
    "zero_size_only": lambda _: hand_made(0, {"z1": layer(0, 0), "z2": layer(0, 0)}),
    "metadata_and_unicode": lambda _: hand_made(300, {"__metadata__": {"k": "v"}, "é": layer(0, 10), "ü": layer(10, 300)}),
}


@pytest.mark.parametrize("cap", [None, 0, 4096])
@pytest.mark.parametrize("kind", sorted(FILES))
def test_staging_agrees_with_split_and_hash_and_hash_file(tmp_path, write_file, kind, cap):
    path = write_file(FILES[kind](tmp_path), "model.safetensors")
    objects = str(tmp_path / "store" / "objects")
    args = () if cap is None else (cap,)
    result = orvane_core.stage_safetensors(path, objects, *args)
    check_staged(result, path, objects)
    seen = set()
    for p in result["parts"]:  # a fresh store: written exactly on first sight
        assert p["written"] == (p["hash"] not in seen)
        seen.add(p["hash"])

    again = orvane_core.stage_safetensors(path, objects, *args)
    assert again["whole_hash"] == result["whole_hash"]
    assert [p["hash"] for p in again["parts"]] == [p["hash"] for p in result["parts"]]
    assert again["bytes_written"] == 0 and not any(p["written"] for p in again["parts"])


def test_gaps_and_trailing_bytes_change_the_whole_hash_only(tmp_path, write_file):
    header = {"a": layer(10, 50), "b": layer(60, 90)}
    raw = hand_made(100, header)
    d = len(raw) - 100
    other = bytearray(raw)
    for i in [d, d + 55, d + 99]:  # gap before a, gap between, trailing
        other[i] ^= 0x5A
    objects = str(tmp_path / "objects")
    one = orvane_core.stage_safetensors(write_file(raw, "one"), objects)
    two = orvane_core.stage_safetensors(write_file(bytes(other), "two"), objects)
    assert one["whole_hash"] == sha(raw) and two["whole_hash"] == sha(bytes(other))
    assert one["whole_hash"] != two["whole_hash"]
    assert [p["hash"] for p in one["parts"]] == [p["hash"] for p in two["parts"]]
    assert two["bytes_written"] == 0
    # Gap and trailing bytes are never stored.
    assert store_ids(objects) == {p["hash"] for p in one["parts"]}


def test_identical_layers_are_written_once(tmp_path, write_file):
    data = pattern_bytes(500) * 2
    path = write_file(st_bytes({"x": layer(0, 500), "y": layer(500, 1000)}, data))
    result = orvane_core.stage_safetensors(path, str(tmp_path / "objects"))
    x, y = result["parts"][1:]
    assert x["hash"] == y["hash"] == sha(data[:500])
    assert (x["written"], y["written"]) == (True, False)
    assert result["bytes_written"] == result["parts"][0]["size"] + 500


def test_restaging_writes_no_object_and_freshens_every_one(tmp_path, write_file):
    path = write_file(real_file(tmp_path))
    objects = str(tmp_path / "objects")
    first = orvane_core.stage_safetensors(path, objects, 1000)
    old = 1_000_000_000 * 10**9
    inodes = {}
    for digest in store_ids(objects):
        os.utime(obj(objects, digest), ns=(old, old))
        inodes[digest] = os.stat(obj(objects, digest)).st_ino
    start = time.time_ns() - 10**9  # file times may be a tick coarser than the clock
    again = orvane_core.stage_safetensors(path, objects, 1000)
    assert again["bytes_written"] == 0
    assert [(p["hash"], p["written"]) for p in again["parts"]] == [(p["hash"], False) for p in first["parts"]]
    # The same files, each reused and so dated now for a collector.
    assert {d: os.stat(obj(objects, d)).st_ino for d in store_ids(objects)} == inodes
    assert all(os.stat(obj(objects, d)).st_mtime_ns >= start for d in inodes)


# (header, data length, refused?) for the overlap check.
OVERLAP_CASES = {
    "touching": ({"a": layer(0, 10), "b": layer(10, 20)}, 20, False),
    "one_byte_overlap": ({"a": layer(0, 10), "b": layer(9, 20)}, 20, True),
    "same_range_twice": ({"a": layer(0, 10), "b": layer(0, 10)}, 10, True),
    "nested": ({"a": layer(0, 20), "b": layer(5, 6)}, 20, True),
    # An empty layer where a non-empty one starts, as safetensors writes it.
    "empty_at_start_of_layer": ({"a": layer(0, 10), "z": layer(0, 0)}, 10, False),
    "empty_inside_layer": ({"a": layer(0, 10), "z": layer(5, 5)}, 10, True),
}


@pytest.mark.parametrize("name", sorted(OVERLAP_CASES))
def test_overlapping_layers_are_refused_before_the_store_is_touched(tmp_path, write_file, name):
    header, n, refused = OVERLAP_CASES[name]
    path = write_file(hand_made(n, header))
    objects = str(tmp_path / "a" / "objects")
    if refused:
        with pytest.raises(RuntimeError) as err:
            orvane_core.stage_safetensors(path, objects)
        assert str(err.value) == (
            f"Overlapping safetensors layer ranges in {path} (unsupported by fused staging, falls back to legacy)"
        )
        assert not os.path.exists(tmp_path / "a")
        # The fallback still hashes every layer from its own range.
        assert len(orvane_core.split_and_hash_safetensors(path)) == len(header) + 1
    else:
        check_staged(orvane_core.stage_safetensors(path, objects), path, objects)


def test_parser_failure_leaves_no_trace(tmp_path, write_file):
    path = write_file(hand_made(10, {"w": layer(0, 11)}))
    with pytest.raises(RuntimeError) as err:
        orvane_core.stage_safetensors(path, str(tmp_path / "objects"))
    assert str(err.value) == f"Layer 'w' data_offsets exceed file size in {path}"
    assert not os.path.exists(tmp_path / "objects")
    missing = str(tmp_path / "missing")
    with pytest.raises(RuntimeError, match=re.escape(f"File not found: {missing}")):
        orvane_core.stage_safetensors(missing, str(tmp_path / "objects"))


def test_objects_directory_that_cannot_be_created(tmp_path, write_file):
    path = write_file(hand_made(10, {"w": layer(0, 10)}))
    blocker = tmp_path / "file"
    blocker.write_bytes(b"x")
    with pytest.raises(RuntimeError, match="cannot create directories: Not a directory"):
        orvane_core.stage_safetensors(path, str(blocker / "objects"))


def test_default_cap_is_32_mib():
    assert re.search(r"buffer_cap_bytes: [^=]+= 33554432[,)]", orvane_core.stage_safetensors.__doc__)


# Where the large-layer path and the in-memory path part ways: a store whose
# root an unprivileged user cannot write, but whose shard directories it can.
@pytest.mark.parametrize(
    "sizes, cap, expect_temp_file",
    [
        ([5000], 5000, False),  # exactly the cap: from memory
        ([5000], 4999, True),  # one above: through a temporary file
        ([0], 0, False),  # cap 0: an empty layer still goes from memory
        ([0, 1], 0, True),  # ... and every non-empty one through a file
    ],
)
def test_cap_decides_between_memory_and_temporary_file(shared_dir, sizes, cap, expect_temp_file):
    header, pos = {}, 0
    for i, size in enumerate(sizes):
        header[f"l{i}"] = layer(pos, pos + size)
        pos += size
    raw = hand_made(pos, header)
    path = os.path.join(shared_dir, "m.safetensors")
    with open(path, "wb") as f:
        f.write(raw)
    objects = os.path.join(shared_dir, "objects")
    os.mkdir(objects)  # root's, 0755
    d = len(raw) - pos
    ids = [sha(raw[:d])]
    ids += [sha(raw[d + h["data_offsets"][0] : d + h["data_offsets"][1]]) for h in header.values()]
    for digest in ids:
        os.makedirs(os.path.dirname(obj(objects, digest)), exist_ok=True)
        os.chmod(os.path.dirname(obj(objects, digest)), 0o777)

    kind, value = staging_outcome(path, objects, cap, nobody=True)
    if expect_temp_file:
        assert kind == "error"
        assert re.fullmatch(re.escape(f"Cannot open temp staging file: {objects}/.stage-tmp.") + r"\d+\.\d+: Permission denied", value)
    else:
        assert kind == "ok", value
        assert [p["hash"] for p in value["parts"]] == ids
        assert store_ids(objects) == set(ids)


# (layers over 200_000 pattern bytes, cap, message, what stays in the store)
FULL_DISK_CASES = {
    "publishing_from_memory": (
        {"big": layer(0, 200_000)}, None, "Failed writing object {big}: File too large", ["header"]),
    "writing_a_temporary_file": (
        {"small": layer(0, 100), "big": layer(100, 200_000)}, 1000,
        "Failed writing temp staging file for layer 'big' in {path}: File too large", ["header", "small"]),
}


@pytest.mark.parametrize("name", FULL_DISK_CASES)
def test_full_disk_while(shared_dir, name):
    layers, cap, message, kept = FULL_DISK_CASES[name]
    data = pattern_bytes(200_000)
    raw = st_bytes(layers, data)
    path = os.path.join(shared_dir, "m.safetensors")
    with open(path, "wb") as f:
        f.write(raw)
    objects = os.path.join(shared_dir, "objects")
    ids = {"header": sha(raw[:-200_000]), "small": sha(data[:100]), "big": sha(data)}
    kind, value = staging_outcome(path, objects, cap=cap, fsize_limit=65536)
    assert (kind, value) == ("error", message.format(big=ids["big"], path=path))
    # Earlier objects stay; the temporary file is gone.
    assert store_ids(objects) == {ids[k] for k in kept}


# A shard directory of root's (0755) under a store anyone may write: an
# unprivileged caller can neither create the temporary object in it (layer
# published from memory) nor rename a layer's temporary file into it.
ROOT_OWNED_SHARD_CASES = {
    "unwritable_shard_directory_fails_the_publish_from_memory": (
        1000, None,
        lambda shard, _: re.escape(f"Cannot open temp object for write: {shard}/rest.tmp.") + r"\d+(\.\d+)?: Permission denied"),
    "rename_refused_for_a_large_layer": (
        5000, 100, lambda _, digest: re.escape(f"Failed to publish object {digest}: Permission denied")),
}


@pytest.mark.parametrize("name", ROOT_OWNED_SHARD_CASES)
def test_root_owned_shard_directory(shared_dir, name):
    size, cap, message = ROOT_OWNED_SHARD_CASES[name]
    data = pattern_bytes(size)
    path = os.path.join(shared_dir, "m.safetensors")
    with open(path, "wb") as f:
        f.write(st_bytes({"w": layer(0, size)}, data))
    objects = os.path.join(shared_dir, "objects")
    os.mkdir(objects)
    os.chmod(objects, 0o777)
    shard = os.path.dirname(obj(objects, sha(data)))
    os.mkdir(shard)  # root's, 0755
    kind, value = staging_outcome(path, objects, cap=cap, nobody=True)
    assert kind == "error"
    assert re.fullmatch(message(shard, sha(data)), value), value
    assert not any(n.startswith(".stage-tmp.") for n in os.listdir(objects))
    assert os.listdir(shard) == []


def test_rename_fails_when_the_object_name_is_too_long(tmp_path, write_file):
    objects = long_objects_root(tmp_path)
    raw = st_bytes({}, b"")
    path = write_file(raw)
    with pytest.raises(RuntimeError) as err:
        orvane_core.stage_safetensors(path, objects)
    assert str(err.value) == f"Failed to publish object {sha(raw)}: File name too long"
    assert os.listdir(os.path.join(objects, sha(raw)[:2])) == []


def test_shard_directory_blocked_for_a_large_layer(tmp_path, write_file):
    data = pattern_bytes(5000)
    raw = st_bytes({"w": layer(0, 5000)}, data)
    header_id, layer_id = sha(raw[:-5000]), sha(data)
    assert header_id[:2] != layer_id[:2]
    path = write_file(raw)
    objects = tmp_path / "objects"
    objects.mkdir()
    (objects / layer_id[:2]).write_bytes(b"in the way")
    with pytest.raises(RuntimeError, match="cannot create directories: Not a directory"):
        orvane_core.stage_safetensors(path, str(objects), 100)
    # The header stays published; the staged copy does not linger.
    assert sorted(os.listdir(objects)) == sorted([header_id[:2], layer_id[:2]])
    assert os.listdir(objects / header_id[:2]) == [header_id[2:]]


def checkpoint_for_worker(i):
    """Checkpoints that share most layers at different offsets."""
    tensors = {f"shared.{k}": np.full(1000 * (k + 1), k, dtype=np.uint8) for k in range(8)}
    tensors["shared.big"] = np.arange(300_000, dtype=np.int32) % 977
    tensors[f"own.{i}"] = np.full(5000 + i, i + 100, dtype=np.uint8)
    tensors[f"own_big.{i}"] = np.full(200_000 + i, i, dtype=np.uint8)
    tensors["pad" * (i + 1)] = np.zeros(i + 1, dtype=np.uint8)  # shifts the offsets
    return tensors


def test_four_processes_staging_overlapping_checkpoints_into_one_store(tmp_path):
    objects = str(tmp_path / "objects")
    go = str(tmp_path / "go")
    paths = []
    for i in range(4):
        paths.append(str(tmp_path / f"ckpt{i}.safetensors"))
        save_file(checkpoint_for_worker(i), paths[-1])
    worker = textwrap.dedent(
        f"""
        import json, os, sys, time
        import orvane_core
        path = sys.argv[1]
        while not os.path.exists({go!r}):
            time.sleep(0.001)
        runs = [orvane_core.stage_safetensors(path, {objects!r}, 65536) for _ in range(3)]
        print(json.dumps(runs))
        """
    )
    procs = [
        subprocess.Popen([sys.executable, "-c", worker, p], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for p in paths
    ]
    open(go, "w").close()
    outputs = []
    for proc in procs:
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, err
        outputs.append(json.loads(out))

    ids = store_ids(objects)
    for path, runs in zip(paths, outputs):
        for run in runs:
            check_staged(run, path, objects)
        assert runs[2]["bytes_written"] == 0
    assert ids == {p["hash"] for runs in outputs for run in runs for p in run["parts"]}
    # Layers shared by all four are in the store once, whoever wrote them.
    shared = [p["hash"] for p in outputs[0][0]["parts"] if p["name"].startswith("shared.")]
    assert len(shared) == 9 and set(shared) <= ids


# The address sanitizer's shadow memory and quarantine say nothing of ours.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="memory is measured on the release build")
@pytest.mark.parametrize(
    "call",
    ["orvane_core.stage_safetensors(path, objects)['parts']", "orvane_core.split_and_hash_safetensors(path)"],
    ids=["stage", "split"],
)
def test_many_small_layers_share_read_blocks(tmp_path, call):
    # 100,000 layers of 64 bytes: one read block each took 71 GB of address
    # space and 393 MB of memory, a tree of the header and native results
    # kept beside the Python ones 100 MB more. The Python result alone is
    # some 45 MB. Every pool thread may reserve a malloc arena and a stack
    # (72 MiB of address space): the pool is held at two threads, so that the
    # bound is the module's on a machine of any size.
    count, size = 100000, 64
    path = tmp_path / "many.safetensors"
    data = pattern_bytes(count * size)
    path.write_bytes(st_bytes(end_to_end({f"l{i}": size for i in range(count)})) + data)
    proc = run_python(
        textwrap.dedent(f"""
        import json, orvane_core
        def status(key):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))
        path, objects = {str(path)!r}, {str(tmp_path / "objects")!r}
        orvane_core.set_max_threads(2)
        base = status("VmHWM")
        parts = {call}
        print(json.dumps([len(parts), status("VmHWM") - base, status("VmPeak")]))
        """))
    parts, grown, address_space = json.loads(proc.stdout)
    assert parts == count + 1
    assert grown < 100 * MIB
    assert address_space < 1024 * MIB
    if call.startswith("orvane_core.stage"):
        assert len(store_ids(tmp_path / "objects")) == len({data[i:i + size] for i in range(0, len(data), size)}) + 1


@pytest.fixture
def overlay_over_ramfs(tmp_path):
    """A store on an overlay whose upper layer is ramfs: it takes the switch
    to direct writes, then fails their I/O with EINVAL."""
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    ram, lower, merged = tmp_path / "ram", tmp_path / "lower", tmp_path / "merged"
    for d in (ram, lower, merged):
        d.mkdir()
    mounted = []
    try:
        for args in (["-t", "ramfs", "ramfs", str(ram)],
                     ["-t", "overlay", "overlay", "-o",
                      f"lowerdir={lower},upperdir={ram}/upper,workdir={ram}/work", str(merged)]):
            if mounted:
                (ram / "upper").mkdir()
                (ram / "work").mkdir()
            out = subprocess.run(["mount", *args], capture_output=True, text=True)
            if out.returncode != 0:
                pytest.skip(f"cannot mount {args[1]}: {out.stderr.strip()}")
            mounted.insert(0, args[-1])
        yield str(merged / "objects")
    finally:
        for m in mounted:
            subprocess.run(["umount", m], check=False)


@pytest.mark.parametrize("sizes", [
    [0, 4 * MIB],                 # an empty object among objects of whole blocks
    [4 * MIB, 0, 4096, 4097, 1],  # empty, one block, a block and a byte, one byte
    [0] * 3 + [5 * MIB + 3],
], ids=["empty_first", "mixed", "empty_layers"])
def test_store_on_a_file_system_that_refuses_direct_io(tmp_path, write_file, overlay_over_ramfs, sizes):
    data = pattern_bytes(sum(sizes))
    path = write_file(st_bytes(end_to_end({f"l{i}": n for i, n in enumerate(sizes)}), data))
    for threads in (0, 1):
        orvane_core.set_max_threads(threads)
        objects = f"{overlay_over_ramfs}-{threads}"
        result = orvane_core.stage_safetensors(path, objects)
        assert [p["hash"] for p in result["parts"]] == [p["hash"] for p in orvane_core.split_and_hash_safetensors(path)]
        assert store_ids(objects) == {p["hash"] for p in result["parts"]}

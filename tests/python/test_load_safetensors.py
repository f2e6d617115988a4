"""load_safetensors: a checkpoint straight out of the store, each tensor a
copy-on-write mapping of its object or assembled from its objects, every
object checked over the very bytes handed out."""
import gc
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest
import safetensors
from safetensors.numpy import load_file, save_file

import orvane_core
from conftest import MIB, file_sha, obj, random_bytes, sha, st_bytes, steps_of_another_thread
from test_restore_file import DAMAGE, REFUSALS, flip, snapshot, zero_store

# Small chunks, so that tensors spread over several objects.
CDC = (16384, 65536, 262144)
# Dtypes numpy has no type for, made by hand, checked against the library.
HANDMADE = [("BF16", 2, 1), ("F8_E5M2", 1, 1), ("F8_E4M3", 1, 1), ("F8_E8M0", 1, 1), ("F4", 1, 2),
            ("F6_E2M3", 3, 4), ("F6_E3M2", 3, 4)]  # (dtype, bytes, elements per that many bytes)


def numpy_checkpoint(path):
    """Every numpy dtype, 0-d and empty tensors, tied weights, non-ASCII
    metadata, a tensor of 9 MiB + 3 bytes and hundreds of tiny ones."""
    rng = np.random.default_rng(5)
    tensors = {}
    for dtype in ["bool", "uint8", "int8", "int16", "uint16", "float16", "int32", "uint32", "float32", "int64",
                  "uint64", "float64"]:
        values = rng.integers(0, 2 if dtype == "bool" else 255, size=(3, 5, 7))
        tensors[f"all.{dtype}"] = values.astype(dtype)
    tensors["scalar"] = np.array(2.5, dtype=np.float32)
    tensors["empty"] = np.zeros((4, 0), dtype=np.float32)
    tensors["embed"] = rng.standard_normal((64, 33)).astype(np.float32)
    tensors["lm_head"] = tensors["embed"].copy()  # tied: the same bytes, one object
    tensors["big"] = rng.integers(0, 256, size=9 * MIB + 3, dtype=np.uint8)
    for i in range(300):
        tensors[f"tiny.{i}"] = rng.standard_normal(i % 7 + 1).astype(np.float16)
    save_file(tensors, path, metadata={"format": "np", "note": "Grüße, 世界 🌍"})
    return tensors


def handmade_checkpoint(path):
    """The dtypes numpy lacks, made by hand."""
    header, data = {"__metadata__": {"kind": "hand"}}, b""
    for i, (dtype, nbytes, elements) in enumerate(HANDMADE):
        size = nbytes * 6
        header[f"t.{dtype}"] = {"dtype": dtype, "shape": [2, 3 * elements],
                                "data_offsets": [len(data), len(data) + size]}
        data += bytes((i * 31 + j) % 256 for j in range(size))
    with open(path, "wb") as f:
        f.write(st_bytes(header, data))


def stage(path, objects, how):
    if how == "layers":
        return orvane_core.stage_safetensors(path, objects)
    return orvane_core.stage_cdc(path, objects, *CDC)


def file_order(path):
    """Tensor names by ascending offset, as the header says."""
    with open(path, "rb") as f:
        n = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(n))
    header.pop("__metadata__", None)
    return [name for name, _ in sorted(header.items(), key=lambda kv: tuple(kv[1]["data_offsets"]))]


@pytest.fixture
def checkpoint(tmp_path):
    """(path, staging, objects): a numpy checkpoint staged as asked."""
    def make(how, maker=numpy_checkpoint):
        path = str(tmp_path / "model.safetensors")
        if not os.path.exists(path):
            maker(path)
        objects = str(tmp_path / f"objects-{how}")
        return path, stage(path, objects, how), objects
    return make


@pytest.mark.parametrize("verify", [True, False])
@pytest.mark.parametrize("order", ["staged", "shuffled"])
@pytest.mark.parametrize("how", ["layers", "cdc"])
@pytest.mark.parametrize("maker", [numpy_checkpoint, handmade_checkpoint], ids=["numpy", "handmade"])
def test_round_trip_matches_the_library(checkpoint, how, order, verify, maker):
    path, staged, objects = checkpoint(how, maker)
    parts = list(staged["parts"])
    if order == "shuffled":
        random.Random(3).shuffle(parts)
        parts = [{"offset": p["offset"], "size": p["size"], "hash": p["hash"]} for p in parts]  # a manifest's own
    loaded = orvane_core.load_safetensors(parts, objects, verify=verify)
    with open(path, "rb") as f:
        raw = f.read()
    reference = dict(safetensors.deserialize(raw))
    header = json.loads(raw[8:8 + int.from_bytes(raw[:8], "little")])
    assert loaded["metadata"] == header["__metadata__"]
    assert list(loaded["tensors"]) == file_order(path)
    for name, tensor in loaded["tensors"].items():
        expected = reference[name]
        assert (tensor["dtype"], tensor["shape"]) == (expected["dtype"], expected["shape"]), name
        view = memoryview(tensor["data"])
        assert (view.format, view.ndim, view.readonly, view.nbytes) == ("B", 1, False, len(expected["data"]))
        assert bytes(view) == bytes(expected["data"]), name
    if maker is numpy_checkpoint:
        arrays = load_file(path)
        for name, tensor in loaded["tensors"].items():
            array = np.frombuffer(tensor["data"], dtype=arrays[name].dtype).reshape(tensor["shape"])
            assert np.array_equal(array, arrays[name]), name


def test_bytes_between_tensors_are_checked_and_skipped(tmp_path):
    # The format forbids them, but a CDC staging stores them as any others.
    header = {"x": dict(U8, data_offsets=[0, 4]), "y": dict(U8, data_offsets=[600004, 600008])}
    data = b"xxxx" + random_bytes(600000, 4) + b"yyyy"
    path = tmp_path / "gaps.safetensors"
    path.write_bytes(header_file(header, data))
    objects = str(tmp_path / "objects")
    staged = orvane_core.stage_cdc(str(path), objects, *CDC)
    assert len(staged["parts"]) > 2
    for verify in (True, False):
        loaded = orvane_core.load_safetensors(staged["parts"], objects, verify=verify)
        assert {name: bytes(t["data"]) for name, t in loaded["tensors"].items()} == {"x": b"xxxx", "y": b"yyyy"}
    middle = sorted(staged["parts"], key=lambda p: p["offset"])[1]
    flip(obj(objects, middle["hash"]))
    with pytest.raises(orvane_core.OrvaneIntegrityError, match=f"Damaged object {middle['hash']}"):
        orvane_core.load_safetensors(staged["parts"], objects)
    with pytest.raises(ValueError, match="Parts leave a gap at offset"):
        orvane_core.load_safetensors(orvane_core.stage_safetensors(str(path), objects)["parts"], objects)


def test_a_checkpoint_without_metadata_gives_none(tmp_path):
    path = str(tmp_path / "m.safetensors")
    save_file({"x": np.arange(5, dtype=np.int32)}, path)
    staged = orvane_core.stage_safetensors(path, str(tmp_path / "objects"))
    loaded = orvane_core.load_safetensors(staged["parts"], str(tmp_path / "objects"))
    assert loaded["metadata"] is None
    assert np.frombuffer(loaded["tensors"]["x"]["data"], np.int32).tolist() == [0, 1, 2, 3, 4]


DESIGN = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "design.md")


def test_the_readme_numpy_example(tmp_path, monkeypatch):
    with open(DESIGN, encoding="utf-8") as f:
        readme = f.read()
    example = re.search(r"With numpy:\n\n```python\n(.*?)```", readme, re.S).group(1)
    path = str(tmp_path / "model.safetensors")
    tensors = {"w": np.eye(3, dtype=np.float32), "b": np.ones(3, dtype=np.float16), "n": np.arange(4, dtype=np.int64),
               "empty": np.zeros((2, 0), dtype=np.uint8), "flag": np.array(True)}
    save_file(tensors, path)
    monkeypatch.chdir(tmp_path)
    scope = {"orvane_core": orvane_core, "staged": orvane_core.stage_safetensors(path, "store/objects")}
    exec(example, scope)
    assert set(scope["arrays"]) == set(tensors)
    for name, array in scope["arrays"].items():
        assert array.dtype == tensors[name].dtype and np.array_equal(array, tensors[name]), name


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("build,whole,error,pattern",
                         [r[1:] for r in REFUSALS if r[2] is None], ids=[r[0] for r in REFUSALS if r[2] is None])
def test_refuses_what_restore_file_refuses(tmp_path, checkpoint, build, whole, error, pattern):
    _, staged, objects = checkpoint("cdc")
    good = sorted(staged["parts"], key=lambda p: p["offset"])
    before = snapshot(tmp_path)
    with pytest.raises(error) as restoring:
        orvane_core.restore_file(build(good), objects, tmp_path / "restored")
    with pytest.raises(error) as loading:
        orvane_core.load_safetensors(build(good), objects)
    assert type(loading.value) is type(restoring.value) and str(loading.value) == str(restoring.value)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGE if d[0] != "same size other bytes"],
                         ids=[d[0] for d in DAMAGE if d[0] != "same size other bytes"])
@pytest.mark.parametrize("how", ["layers", "cdc"])
def test_refuses_a_store_that_restore_file_refuses(tmp_path, checkpoint, how, damage):
    _, staged, objects = checkpoint(how)
    # The last object: every earlier one is fine, and still nothing is mapped.
    victim = max(staged["parts"], key=lambda p: p["offset"])
    damage(obj(objects, victim["hash"]))
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as restoring:
        orvane_core.restore_file(staged["parts"], objects, tmp_path / "restored")
    for verify in (True, False):
        with pytest.raises(RuntimeError) as loading:
            orvane_core.load_safetensors(staged["parts"], objects, verify=verify)
        assert type(loading.value) is type(restoring.value) and str(loading.value) == str(restoring.value)
        assert getattr(loading.value, "object_id", None) == getattr(restoring.value, "object_id", None)
        assert not mapped(objects)
    assert snapshot(tmp_path) == before


def test_an_id_listed_twice_with_two_sizes(tmp_path, checkpoint):
    _, staged, objects = checkpoint("layers")
    parts = sorted(staged["parts"], key=lambda p: p["offset"])
    last = parts[-1]
    parts.append({"hash": parts[1]["hash"], "size": parts[1]["size"] + 1, "offset": last["offset"] + last["size"]})
    with pytest.raises(orvane_core.OrvaneIntegrityError, match=f"Damaged object {parts[1]['hash']}: size"):
        orvane_core.load_safetensors(parts, objects)


def header_file(header, data=b"", length=None):
    """Bytes of a would-be safetensors file; a str header goes in as it is."""
    return st_bytes(header, data, length)


U8 = {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]}
# (id, file bytes, message after "... in <path>" or "...: <path>" is cut off)
BAD_FILES = [
    ("too small", b"\x01\x00\x00", "File too small to be a safetensors file: {path}"),
    ("header longer than the file", header_file({"x": U8}, b"1234", length=10**6),
     "Invalid safetensors header size (exceeds file): {path}"),
    ("header too large", header_file("", b" " * 1000, length=100000001) + b" " * 100000001,
     "Safetensors header too large (100000001 bytes): {path}"),
    ("not JSON", header_file("{\"x\": ", b"1234"), None),
    ("not an object", header_file([1, 2], b"1234"), "Safetensors header is not a JSON object: {path}"),
    ("offsets past the end", header_file({"x": dict(U8, data_offsets=[0, 9])}, b"1234"),
     "Layer 'x' data_offsets exceed file size in {path}"),
    ("three offsets", header_file({"x": dict(U8, data_offsets=[0, 2, 4])}, b"1234"),
     "Invalid data_offsets (not 2 elements) for layer 'x' in {path}"),
    ("unknown dtype", header_file({"x": dict(U8, dtype="Q8")}, b"1234"), "Unknown dtype 'Q8' for tensor 'x' in {path}"),
    ("no dtype", header_file({"x": {"shape": [4], "data_offsets": [0, 4]}}, b"1234"),
     "Invalid dtype (not a string) for tensor 'x' in {path}"),
    ("dtype not a string", header_file({"x": dict(U8, dtype=1)}, b"1234"),
     "Invalid dtype (not a string) for tensor 'x' in {path}"),
    ("lower-case dtype", header_file({"x": dict(U8, dtype="u8")}, b"1234"), "Unknown dtype 'u8' for tensor 'x'"),
    ("no shape", header_file({"x": {"dtype": "U8", "data_offsets": [0, 4]}}, b"1234"),
     "Invalid shape (not a list of unsigned integers) for tensor 'x' in {path}"),
    ("negative dimension", header_file({"x": dict(U8, shape=[-4])}, b"1234"), "Invalid shape (not a list"),
    ("float dimension", header_file({"x": dict(U8, shape=[4.0])}, b"1234"), "Invalid shape (not a list"),
    ("nested shape", header_file({"x": dict(U8, shape=[[4]])}, b"1234"), "Invalid shape (not a list"),
    ("shape too small", header_file({"x": dict(U8, shape=[2, 1])}, b"1234"),
     "Shape [2, 1] of U8 does not fill the 4 bytes of tensor 'x' in {path}"),
    ("shape of F32 too large", header_file({"x": dict(U8, dtype="F32", shape=[4])}, b"1234"),
     "Shape [4] of F32 does not fill the 4 bytes of tensor 'x'"),
    ("half a byte of F4", header_file({"x": dict(U8, dtype="F4", shape=[7], data_offsets=[0, 4])}, b"1234"),
     "Shape [7] of F4 does not fill the 4 bytes"),
    ("elements past 2**64", header_file({"x": dict(U8, shape=[2**32, 2**32, 16])}, b"1234"),
     "Shape [4294967296, 4294967296, 16] of U8 does not fill"),
    ("overlapping tensors", header_file({"x": U8, "y": dict(U8, data_offsets=[2, 6])}, b"123456"),
     "Tensors 'x' and 'y' overlap in {path}"),
    ("metadata of numbers", header_file({"__metadata__": {"a": 1}, "x": U8}, b"1234"),
     "Invalid __metadata__ (not an object of strings) in {path}"),
    ("metadata a list", header_file({"__metadata__": ["a"], "x": U8}, b"1234"), "Invalid __metadata__"),
]


@pytest.mark.parametrize("data,message", [b[1:] for b in BAD_FILES], ids=[b[0] for b in BAD_FILES])
def test_refuses_what_is_no_loadable_safetensors_file(tmp_path, data, message):
    path = tmp_path / "bad.safetensors"
    path.write_bytes(data)
    objects = str(tmp_path / "objects")
    staged = orvane_core.stage_cdc(str(path), objects, *CDC)
    first = obj(objects, min(staged["parts"], key=lambda p: p["offset"])["hash"])
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as refused:
        orvane_core.load_safetensors(staged["parts"], objects)
    assert type(refused.value) is RuntimeError
    if message is None:
        # The parser's own error, as for a file.
        with pytest.raises(RuntimeError) as parsing:
            orvane_core.split_and_hash_safetensors(str(path))
        assert str(refused.value) == str(parsing.value).replace(str(path), first)
    else:
        assert str(refused.value).startswith(message.format(path=first))
    assert snapshot(tmp_path) == before


def test_metadata_null_is_none_and_a_repeated_key_keeps_its_last_value(tmp_path):
    text = '{"__metadata__": {"a": "1", "a": "2"}, "__metadata__": null, "x": %s}' % json.dumps(U8)
    path = tmp_path / "m.safetensors"
    path.write_bytes(header_file(text, b"1234"))
    staged = orvane_core.stage_safetensors(str(path), str(tmp_path / "objects"))
    assert orvane_core.load_safetensors(staged["parts"], str(tmp_path / "objects"))["metadata"] is None
    path.write_bytes(header_file('{"__metadata__": {"a": "1", "b": "x", "a": "2"}, "x": %s}' % json.dumps(U8), b"1234"))
    staged = orvane_core.stage_safetensors(str(path), str(tmp_path / "objects"))
    assert orvane_core.load_safetensors(staged["parts"], str(tmp_path / "objects"))["metadata"] == {"a": "2", "b": "x"}


# ---------------------------------------------------------------- damage and writes


@pytest.mark.parametrize("how", ["layers", "cdc"])
def test_a_damaged_object_is_refused_when_verified_and_loaded_when_not(tmp_path, checkpoint, how):
    path, staged, objects = checkpoint(how)
    # The largest object: the big tensor's own, or a chunk of it.
    victim = max(staged["parts"], key=lambda p: p["size"])
    object_path = obj(objects, victim["hash"])
    flip(object_path)
    with open(object_path, "rb") as f:
        damaged = f.read()
    with pytest.raises(orvane_core.OrvaneIntegrityError,
                       match=f"^Damaged object {victim['hash']}: its bytes hash to {sha(damaged)}$") as e:
        orvane_core.load_safetensors(staged["parts"], objects)
    assert (e.value.object_id, e.value.path) == (victim["hash"], object_path)
    assert not mapped(objects)
    loaded = orvane_core.load_safetensors(staged["parts"], objects, verify=False)
    with open(path, "rb") as f:
        as_stored = bytearray(f.read())
    as_stored[victim["offset"]:victim["offset"] + victim["size"]] = damaged
    n = int.from_bytes(as_stored[:8], "little")
    start, end = json.loads(as_stored[8:8 + n])["big"]["data_offsets"]
    got = bytes(loaded["tensors"]["big"]["data"])
    assert got == as_stored[8 + n + start:8 + n + end] and got != load_file(path)["big"].tobytes()


def mapped(objects):
    """Lines of this process's mappings that map a file of the store."""
    with open("/proc/self/maps") as f:
        return [line for line in f if os.path.abspath(objects) in line]


@pytest.mark.parametrize("how", ["layers", "cdc"])
def test_a_write_changes_the_caller_s_pages_only(checkpoint, how):
    path, staged, objects = checkpoint(how)
    ids = {p["hash"] for p in staged["parts"]}
    loaded = orvane_core.load_safetensors(staged["parts"], objects)
    embed = np.frombuffer(loaded["tensors"]["embed"]["data"], np.float32)
    lm_head = np.frombuffer(loaded["tensors"]["lm_head"]["data"], np.float32)
    big = np.frombuffer(loaded["tensors"]["big"]["data"], np.uint8)
    embed[:] = 7
    big[::4096] ^= 0xFF
    assert (lm_head != 7).any()  # tied weights have buffers of their own
    assert {h: file_sha(obj(objects, h)) for h in ids} == {h: h for h in ids}
    again = orvane_core.load_safetensors(staged["parts"], objects)
    assert bytes(again["tensors"]["big"]["data"]) == load_file(path)["big"].tobytes()
    assert bytes(again["tensors"]["embed"]["data"]) == bytes(again["tensors"]["lm_head"]["data"])


@pytest.mark.parametrize("how", ["layers", "cdc"])
def test_data_outlives_the_call_the_pool_and_the_store(tmp_path, checkpoint, how):
    path, staged, objects = checkpoint(how)
    loaded = orvane_core.load_safetensors(staged["parts"], objects)
    views = {name: memoryview(t["data"]) for name, t in loaded["tensors"].items()}
    del loaded
    orvane_core.release_pool()
    shutil.rmtree(objects)
    gc.collect()
    arrays = load_file(path)
    for name, view in views.items():
        assert view.tobytes() == arrays[name].tobytes(), name
    assert bool(mapped(objects)) == (how == "layers")  # the removed files, kept by their mappings
    del views, view
    gc.collect()
    assert not mapped(objects)  # released with the last reference


def test_tensor_data_is_made_by_loads_only():
    with pytest.raises(TypeError):
        orvane_core.TensorData()


def test_releases_the_interpreter_lock(tmp_path):
    objects = str(tmp_path / "objects")
    parts = zero_checkpoint(tmp_path, objects, 16, 16 * MIB)
    during, loaded = steps_of_another_thread(lambda: orvane_core.load_safetensors(parts, objects))
    assert len(loaded["tensors"]) == 16 and during > 1000


# ---------------------------------------------------------------- stops and memory


def zero_checkpoint(tmp_path, objects, count, size):
    """A checkpoint of `count` U8 tensors of `size` zero bytes, all one sparse
    object in the store, and its header object: long to check, free to keep."""
    parts = zero_store(objects, count, size)
    header = {f"t{i}": {"dtype": "U8", "shape": [size], "data_offsets": [i * size, (i + 1) * size]}
              for i in range(count)}
    text = st_bytes(header)
    os.makedirs(os.path.dirname(obj(objects, sha(text))), exist_ok=True)
    with open(obj(objects, sha(text)), "wb") as f:
        f.write(text)
    return [{"hash": sha(text), "size": len(text), "offset": 0}] + [
        dict(p, offset=p["offset"] + len(text)) for p in parts]


class Stop(Exception):
    pass


@pytest.mark.parametrize("verify", [True, False])
def test_an_exception_from_progress_releases_everything(tmp_path, verify):
    objects = str(tmp_path / "objects")
    parts = zero_checkpoint(tmp_path, objects, 16, 16 * MIB)
    calls = []

    def stop(done, total):
        calls.append(done)
        raise Stop

    with pytest.raises(Stop):
        orvane_core.load_safetensors(parts, objects, verify=verify, progress=stop)
    # Unverified, the mappings are all taken before the first check: the
    # final call raises, with the result made.
    assert len(calls) == 1 and (calls[0] < 256 * MIB or not verify)
    assert not mapped(objects)


def rss_anon():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("RssAnon:"))


def test_an_exception_from_progress_frees_the_assembled_tensors(tmp_path):
    path = str(tmp_path / "model.safetensors")
    rng = np.random.default_rng(8)
    save_file({f"layer.{i}": rng.integers(0, 256, size=8 * MIB, dtype=np.uint8) for i in range(24)}, path)
    del rng
    objects = str(tmp_path / "objects")
    parts = orvane_core.stage_cdc(path, objects)["parts"]
    calls = []

    def stop(done, total):
        calls.append(done)
        if done < total:
            raise Stop

    assert len(orvane_core.load_safetensors(parts, objects)["tensors"]) == 24  # once: the pool
    gc.collect()
    before = rss_anon()
    with pytest.raises(Stop):
        orvane_core.load_safetensors(parts, objects, progress=stop)
    gc.collect()
    assert calls[-1] < 192 * MIB and rss_anon() - before < 16 * MIB


INTERRUPTED = """
import json, os, signal, sys, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
parts, objects, threads = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
orvane_core.set_max_threads(threads)
seen = []
def under_way(done, total):
    if not seen:
        seen.append(done)
        print("under way", flush=True)
try:
    orvane_core.load_safetensors(parts, objects, progress=under_way)
    print("finished", flush=True)
except KeyboardInterrupt:
    maps = [line for line in open("/proc/self/maps") if os.path.abspath(objects) in line]
    print("interrupted", len(maps), flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("threads", [0, 1])
def test_sigint_stops_a_load_and_releases_every_mapping(tmp_path, threads):
    objects = str(tmp_path / "objects")
    parts = zero_checkpoint(tmp_path, objects, 64, 256 * MIB)  # 16 GiB to check
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, json.dumps(parts), objects, str(threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "under way\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "0"], (out, err)


ANONYMOUS = """
import json, sys, orvane_core
def rss_anon():
    for line in open("/proc/self/status"):
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024
parts, objects, verify = json.loads(open(sys.argv[1]).read()), sys.argv[2], sys.argv[3] == "1"
orvane_core.load_safetensors(parts, objects)  # the pool and the first-call state, once
base = rss_anon()
peak = [base]
def sample(done, total):
    peak.append(rss_anon())
loaded = orvane_core.load_safetensors(parts, objects, verify=verify, progress=sample)
after = rss_anon()
data = sum(len(t["data"]) for t in loaded["tensors"].values())
print(json.dumps({"peak": max(peak + [after]) - base, "after": after - base, "data": data}))
"""


# The address sanitizer's shadow memory and quarantine say nothing of ours.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="memory is measured on the release build")
@pytest.mark.parametrize("verify", [True, False])
@pytest.mark.parametrize("how", ["layers", "cdc"])
def test_anonymous_memory_stays_within_a_few_mib_plus_the_assembled_tensors(tmp_path, how, verify):
    path = str(tmp_path / "model.safetensors")
    rng = np.random.default_rng(9)
    save_file({f"layer.{i}": rng.integers(0, 256, size=8 * MIB, dtype=np.uint8) for i in range(24)}, path)
    objects = str(tmp_path / "objects")
    staged = stage(path, objects, how)
    manifest = tmp_path / "parts.json"
    manifest.write_text(json.dumps(staged["parts"]))
    child = subprocess.run([sys.executable, "-c", ANONYMOUS, str(manifest), objects, "1" if verify else "0"],
                           capture_output=True, text=True, check=True)
    result = json.loads(child.stdout)
    assert result["data"] == 24 * 8 * MIB
    assembled = 0 if how == "layers" else result["data"]
    assert result["peak"] < assembled + 8 * MIB, result
    assert result["after"] < assembled + 8 * MIB, result


def store_by_layers(path, objects):
    """The parts of a layer staging of `path`, its objects written as plain
    files: staging flushes each of them, which takes long for many."""
    with open(path, "rb") as f:
        raw = f.read()
    n = int.from_bytes(raw[:8], "little")
    ranges = [(0, 8 + n)] + sorted((8 + n + t["data_offsets"][0], 8 + n + t["data_offsets"][1])
                                   for name, t in json.loads(raw[8:8 + n]).items() if name != "__metadata__")
    parts = []
    for start, end in ranges:
        digest = sha(raw[start:end])
        os.makedirs(os.path.join(objects, digest[:2]), exist_ok=True)
        with open(obj(objects, digest), "wb") as f:
            f.write(raw[start:end])
        parts.append({"hash": digest, "size": end - start, "offset": start})
    return parts


@pytest.mark.slow
def test_a_hundred_thousand_tiny_tensors_load(tmp_path):
    path = str(tmp_path / "tiny.safetensors")
    save_file({f"t{i:06d}": np.full(i % 5 + 1, i, dtype=np.int32) for i in range(100_000)}, path)
    objects = str(tmp_path / "objects")
    loaded = orvane_core.load_safetensors(store_by_layers(path, objects), objects)
    assert len(loaded["tensors"]) == 100_000
    assert len(mapped(objects)) < 100  # copies, not one mapping each
    for i in (0, 1, 77_777, 99_999):
        t = loaded["tensors"][f"t{i:06d}"]
        assert np.frombuffer(t["data"], np.int32).tolist() == [i] * (i % 5 + 1)


@pytest.mark.slow
def test_only_the_largest_tensors_take_mappings_of_their_own(tmp_path):
    # More tensors of 64 KiB or more than one load maps: the smallest of them
    # are copied. Sparse zero objects, each of its own size.
    objects = str(tmp_path / "objects")
    sizes = [64 * 1024 + 8 * i for i in range(16384 + 500)]
    header = {}
    offset = 0
    for i, size in enumerate(sizes):
        header[f"t{i}"] = {"dtype": "U8", "shape": [size], "data_offsets": [offset, offset + size]}
        offset += size
    text = st_bytes(header)
    parts = [{"hash": sha(text), "size": len(text), "offset": 0}]
    for size, (name, t) in zip(sizes, header.items()):
        parts += [dict(p, offset=len(text) + t["data_offsets"][0]) for p in zero_store(objects, 1, size)]
    os.makedirs(os.path.dirname(obj(objects, sha(text))), exist_ok=True)
    with open(obj(objects, sha(text)), "wb") as f:
        f.write(text)
    loaded = orvane_core.load_safetensors(parts, objects, verify=False)
    maps = {"".join(line.split()[-1].split(os.sep)[-2:]) for line in mapped(objects)}
    ids = [p["hash"] for p in parts[1:]]
    assert maps == set(ids[-16383:])
    for i in (0, 499, 500, len(sizes) - 1):
        data = loaded["tensors"][f"t{i}"]["data"]
        assert len(data) == sizes[i] and not any(bytes(data))

import hashlib
import json
import os
import subprocess
import sys
import threading

import pytest

import orvane_core
from conftest import EMPTY_SHA256, MIB, error_in_child, obj, pattern_bytes, random_bytes, store_files

INVALID_SIZES = "Invalid chunk sizes: require min <= avg <= max, min > 0"
SMALL = (16384, 65536, 262144)


def check_store(store, result, data):
    """Every part is an object holding exactly its bytes; no temp files left."""
    for part in result["parts"]:
        assert list(part) == ["name", "hash", "size", "offset", "written"]
        assert part["name"] == part["hash"]
        with open(obj(store, part["hash"]), "rb") as f:
            assert f.read() == data[part["offset"] : part["offset"] + part["size"]]
    assert not [f for f in store_files(store) if ".tmp." in f]


@pytest.mark.parametrize(
    "data, sizes",
    [
        pytest.param(random_bytes(3_000_000, 1), SMALL, id="random"),
        pytest.param(random_bytes(200_000, 2), (3, 4096, 8192), id="min-below-mask-width"),
        pytest.param(random_bytes(1000, 3), (1, 1, 1), id="one-byte-chunks"),
        pytest.param(bytes(300_000) + random_bytes(700_000, 4), (4096, 16384, 50_000), id="zero-run"),
        pytest.param(pattern_bytes(2_500_000), (100_000, 131072, 2_000_000), id="pattern"),
        pytest.param(random_bytes(2_300_000, 5), (1_048_576, 1_048_576, 1_500_000), id="chunks-span-reads"),
        pytest.param(pattern_bytes(20_000_000), (1 << 20, 1 << 20, 16 << 20), id="chunk-above-8MiB"),
    ],
)
def test_parts_equal_chunk_and_hash_and_whole_hash_equals_hash_file(write_file, tmp_path, data, sizes):
    path = write_file(data)
    store = str(tmp_path / "store")
    result = orvane_core.stage_cdc(path, store, *sizes)
    assert list(result) == ["whole_hash", "bytes_written", "parts"]
    expected = orvane_core.chunk_and_hash_file(path, *sizes)
    assert [(p["offset"], p["size"], p["hash"]) for p in result["parts"]] == [
        (c["offset"], c["size"], c["hash"]) for c in expected
    ]
    assert result["whole_hash"] == orvane_core.hash_file(path) == hashlib.sha256(data).hexdigest()
    check_store(store, result, data)
    unique = {p["hash"]: p["size"] for p in result["parts"]}
    assert result["bytes_written"] == sum(unique.values())
    assert sum(p["written"] for p in result["parts"]) == len(unique)


def test_same_result_with_either_sha256_backend(write_file, tmp_path):
    data = random_bytes(1_500_000, 8)
    path = write_file(data)
    results = []
    for i, backend in enumerate(["scalar", "auto"]):
        assert orvane_core.set_hash_backend(backend)
        results.append(orvane_core.stage_cdc(path, str(tmp_path / f"store{i}"), *SMALL))
    assert results[0] == results[1]
    assert results[0]["whole_hash"] == hashlib.sha256(data).hexdigest()


def test_restaging_writes_nothing(write_file, tmp_path):
    path = write_file(random_bytes(1_000_000, 7))
    store = str(tmp_path / "store")
    first = orvane_core.stage_cdc(path, store, *SMALL)
    old = 1_000_000_000 * 10**9
    for f in store_files(store):
        os.utime(os.path.join(store, f), ns=(old, old))
    before = {f: os.stat(os.path.join(store, f)).st_ino for f in store_files(store)}
    second = orvane_core.stage_cdc(path, store, *SMALL)
    assert second["bytes_written"] == 0
    assert not any(p["written"] for p in second["parts"])
    assert second["whole_hash"] == first["whole_hash"]
    assert [dict(p, written=True) for p in second["parts"]] == first["parts"]
    # The same files, reused: freshened, not rewritten.
    assert {f: os.stat(os.path.join(store, f)).st_ino for f in store_files(store)} == before
    assert all(os.stat(os.path.join(store, f)).st_mtime_ns > old for f in before)


def test_zero_file_into_empty_store(write_file, tmp_path):
    data = bytes(20_971_520)
    store = str(tmp_path / "store")
    result = orvane_core.stage_cdc(write_file(data), store)
    parts = result["parts"]
    assert [(p["offset"], p["size"], p["written"]) for p in parts] == [
        (0, 8_388_608, True),
        (8_388_608, 8_388_608, False),
        (16_777_216, 4_194_304, True),
    ]
    assert parts[0]["name"] == parts[1]["name"] == parts[0]["hash"] == parts[1]["hash"]
    assert result["bytes_written"] == 12_582_912
    check_store(store, result, data)
    assert len(store_files(store)) == 2


def test_empty_file(write_file, tmp_path):
    store = str(tmp_path / "store")
    result = orvane_core.stage_cdc(write_file(b""), store)
    assert result == {
        "whole_hash": EMPTY_SHA256,
        "bytes_written": 0,
        "parts": [{"name": EMPTY_SHA256, "hash": EMPTY_SHA256, "size": 0, "offset": 0, "written": True}],
    }
    assert os.path.getsize(obj(store, EMPTY_SHA256)) == 0


@pytest.mark.parametrize("size", [1, 65536, 524288])
def test_file_not_longer_than_min_chunk_is_one_part(write_file, tmp_path, size):
    data = random_bytes(size, size)
    result = orvane_core.stage_cdc(write_file(data), str(tmp_path / "store"))
    assert [(p["offset"], p["size"]) for p in result["parts"]] == [(0, size)]
    assert result["parts"][0]["hash"] == hashlib.sha256(data).hexdigest()


def test_missing_objects_dir_is_created_with_parents(write_file, tmp_path):
    store = tmp_path / "a" / "b" / "objects"
    result = orvane_core.stage_cdc(write_file(b"hello"), str(store))
    assert store.is_dir()
    assert (store / result["whole_hash"][:2] / result["whole_hash"][2:]).read_bytes() == b"hello"


def test_missing_path_and_bad_sizes_fail_before_the_store_is_created(tmp_path, write_file):
    store = tmp_path / "store"
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as e:
        orvane_core.stage_cdc(missing, str(store), 0, 4, 2)
    assert str(e.value) == "File not found: " + missing
    for sizes in [(0, 1, 2), (5, 4, 8), (1, 8, 4)]:
        with pytest.raises(RuntimeError) as e:
            orvane_core.stage_cdc(write_file(b"abc"), str(store), *sizes)
        assert str(e.value) == INVALID_SIZES
    assert not store.exists()


def test_objects_dir_that_is_a_file_fails(write_file, tmp_path):
    blocker = write_file(b"not a directory", "store")
    with pytest.raises(RuntimeError):
        orvane_core.stage_cdc(write_file(b"abc", "f.bin"), blocker)


def test_unreadable_file_fails_after_the_store_is_created(shared_dir):
    path = os.path.join(shared_dir, "secret.bin")
    with open(path, "wb") as f:
        f.write(b"x" * 1000)
    os.chmod(path, 0o600)
    store = os.path.join(shared_dir, "store", "objects")
    assert error_in_child(f"orvane_core.stage_cdc({path!r}, {store!r})", nobody=True) == "Cannot open file: " + path
    assert os.path.isdir(store)


def test_full_disk_fails_the_call_and_keeps_finished_objects(write_file, tmp_path):
    data = random_bytes(4_000_000, 11)
    path = write_file(data)
    store = str(tmp_path / "store")
    chunks = orvane_core.chunk_and_hash_file(path, *SMALL)
    limit = 150_000
    first_big = next(i for i, c in enumerate(chunks) if c["size"] > limit)
    assert first_big > 0
    # Files may not grow past `limit` bytes: the first larger object fails to write.
    message = error_in_child(f"orvane_core.stage_cdc({path!r}, {store!r}, *{SMALL!r})", fsize_limit=limit)
    assert message == "Failed writing object " + chunks[first_big]["hash"] + ": File too large"
    published = {c["hash"] for c in chunks[:first_big]}
    assert store_files(store) == sorted(os.path.join(h[:2], h[2:]) for h in published)
    for c in chunks[:first_big]:
        with open(obj(store, c["hash"]), "rb") as f:
            assert f.read() == data[c["offset"] : c["offset"] + c["size"]]


def test_edited_copy_reuses_most_chunks(write_file, tmp_path):
    original = random_bytes(4_000_000, 12)
    edited = original[:1000] + b"inserted near the start" + original[1000:]
    store = str(tmp_path / "store")
    first = orvane_core.stage_cdc(write_file(original, "v1.bin"), store, *SMALL)
    second = orvane_core.stage_cdc(write_file(edited, "v2.bin"), store, *SMALL)
    reused = [p for p in second["parts"] if not p["written"]]
    assert len(second["parts"]) > 20
    assert len(reused) >= len(second["parts"]) - 2
    assert second["bytes_written"] < len(edited) // 10
    check_store(store, first, original)
    check_store(store, second, edited)


STAGER = """
import json, sys, orvane_core
sys.stdin.readline()  # start together
print(json.dumps(orvane_core.stage_cdc(sys.argv[1], sys.argv[2], *json.loads(sys.argv[3]))))
"""


def test_concurrent_processes_and_threads_stage_into_one_store(write_file, tmp_path):
    files = [random_bytes(2_000_000, 13), random_bytes(2_000_000, 14)]
    files.append(files[0][:500_000] + b"edit" + files[1][:700_000] + files[0][500_000:])
    paths = [write_file(d, f"f{i}.bin") for i, d in enumerate(files)]
    store = str(tmp_path / "store")
    sizes = (8192, 32768, 131072)
    expected = [orvane_core.chunk_and_hash_file(p, *sizes) for p in paths]

    procs = [
        subprocess.Popen(
            [sys.executable, "-c", STAGER, paths[i % 3], store, json.dumps(sizes)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for i in range(6)
    ]
    thread_results = {}

    def stage(i):
        thread_results[i] = orvane_core.stage_cdc(paths[i % 3], store, *sizes)

    threads = [threading.Thread(target=stage, args=(i,)) for i in range(3)]
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    for t in threads:
        t.start()
    results = {}
    for i, p in enumerate(procs):
        out, _ = p.communicate(timeout=600)
        assert p.returncode == 0
        results[i] = json.loads(out)
    for t in threads:
        t.join()

    for i, r in list(results.items()) + list(thread_results.items()):
        assert [(p["offset"], p["size"], p["hash"]) for p in r["parts"]] == [
            (c["offset"], c["size"], c["hash"]) for c in expected[i % 3]
        ]
        assert r["whole_hash"] == hashlib.sha256(files[i % 3]).hexdigest()
        check_store(store, r, files[i % 3])
    # Exactly the union of all chunks, nothing else.
    assert store_files(store) == sorted({os.path.join(c["hash"][:2], c["hash"][2:]) for e in expected for c in e})


# Eight workers cut the file's stretches ahead, the failure falling among
# them: what the reader had read is still cut and published.
@pytest.mark.usefixtures("many_cpus")
@pytest.mark.parametrize("threads", [1, 8])
def test_read_error_mid_file_fails_the_call(file_with_bad_sectors, tmp_path, write_file, threads):
    orvane_core.set_max_threads(threads)
    path, data, readable = file_with_bad_sectors
    assert readable >= 1 << 20
    message = "Read error in file: " + path + ": Input/output error"

    with pytest.raises(RuntimeError) as e:
        orvane_core.chunk_and_hash_file(path, *SMALL)
    assert str(e.value) == message

    store = str(tmp_path / "store")
    with pytest.raises(RuntimeError) as e:
        orvane_core.stage_cdc(path, store, *SMALL)
    assert str(e.value) == message
    # What was published is a prefix of the healthy file's chunks, intact:
    # every chunk that ends within the pieces read before the failure.
    healthy = orvane_core.chunk_and_hash_file(write_file(data), *SMALL)
    published = [c for c in healthy if os.path.exists(obj(store, c["hash"]))]
    assert published == healthy[: len(published)]
    read = readable - readable % MIB
    assert published[-1]["offset"] + published[-1]["size"] <= readable
    assert len(published) >= sum(c["offset"] + c["size"] <= read for c in healthy) > 4
    assert len(store_files(store)) == len(published)
    for c in published:
        with open(obj(store, c["hash"]), "rb") as f:
            assert f.read() == data[c["offset"] : c["offset"] + c["size"]]

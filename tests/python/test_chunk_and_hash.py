import hashlib
import os
import random
import shutil
import tempfile
import threading

import pytest

import orvane_core
from conftest import EMPTY_SHA256, error_in_child, pattern_bytes, random_bytes

INVALID_SIZES = "Invalid chunk sizes: require min <= avg <= max, min > 0"
MASK64 = (1 << 64) - 1


def gear_table():
    table, state = [], 0x9E3779B97F4A7C15
    for _ in range(256):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        table.append(z ^ (z >> 31))
    return table


GEAR = gear_table()


def reference_offsets(data, min_chunk, avg_chunk, max_chunk):
    """The cut rules written out byte by byte, independent of the native cutter."""
    p = 1
    while p * 2 <= avg_chunk:
        p *= 2
    mask, total = p - 1, len(data)
    tail_start = total - min_chunk if total > min_chunk else 0
    h = chunk_start = pos = 0
    offsets = [0]
    for b in data:
        h = (h * 2 + GEAR[b]) & MASK64
        pos += 1
        n = pos - chunk_start
        candidate = (
            (n >= min_chunk and h & mask == 0)
            or n >= max_chunk
            or (pos == tail_start and n >= min_chunk and n + min_chunk > max_chunk)
        )
        if candidate and pos < total and total - pos >= min_chunk:
            offsets.append(pos)
            chunk_start, h = pos, 0
    return offsets


def check_chunks(chunks, data):
    """Contiguous, in order, covering the file, each hash that of its bytes."""
    offset = 0
    for c in chunks:
        assert list(c) == ["hash", "size", "offset"]
        assert c["offset"] == offset
        assert c["hash"] == hashlib.sha256(data[offset : offset + c["size"]]).hexdigest()
        offset += c["size"]
    assert offset == len(data)


@pytest.mark.parametrize(
    "data, sizes",
    [
        pytest.param(random_bytes(120_000, 1), (64, 1024, 4096), id="random-small-chunks"),
        pytest.param(random_bytes(60_000, 2), (3, 4096, 8192), id="min-below-mask-width"),
        pytest.param(random_bytes(20_000, 3), (1, 1, 1), id="one-byte-chunks"),
        pytest.param(bytes(5000) + random_bytes(30_000, 4) + bytes(9000), (100, 512, 700), id="zero-runs"),
        pytest.param(bytes(i % 256 for i in range(5000)), (16, 64, 256), id="mod256-vector"),
        pytest.param(pattern_bytes(3000), (64, 256, 1024), id="mod251-vector"),
        pytest.param(bytes(230), (32, 64, 100), id="tail-rule"),
    ],
)
def test_chunks_follow_cut_rules_and_hash_their_bytes(write_file, data, sizes):
    chunks = orvane_core.chunk_and_hash_file(write_file(data), *sizes)
    assert [c["offset"] for c in chunks] == reference_offsets(data, *sizes)
    check_chunks(chunks, data)


def test_known_boundaries(write_file):
    # Offsets worked out by hand from the cut rules: they pin the oracle too.
    path = write_file(bytes(i % 256 for i in range(5000)), "mod256.bin")
    offsets = [c["offset"] for c in orvane_core.chunk_and_hash_file(path, 16, 64, 256)]
    assert len(offsets) == 60
    assert offsets[1:9] == [22, 79, 197, 278, 335, 453, 534, 591]
    assert offsets[-3:] == [4805, 4886, 4943]
    path = write_file(pattern_bytes(3000), "mod251.bin")
    offsets = [c["offset"] for c in orvane_core.chunk_and_hash_file(path, 64, 256, 1024)]
    assert offsets == [0, 273, 524, 775, 1026, 1277, 1528, 1779, 2030, 2281, 2532, 2783]


def test_zero_file_with_default_sizes(write_file):
    chunks = orvane_core.chunk_and_hash_file(write_file(bytes(20_971_520)))
    assert [(c["offset"], c["size"]) for c in chunks] == [
        (0, 8_388_608),
        (8_388_608, 8_388_608),
        (16_777_216, 4_194_304),
    ]
    assert chunks[0]["hash"] == chunks[1]["hash"] == hashlib.sha256(bytes(8_388_608)).hexdigest()
    assert chunks[2]["hash"] == hashlib.sha256(bytes(4_194_304)).hexdigest()


def test_empty_file(write_file):
    assert orvane_core.chunk_and_hash_file(write_file(b"")) == [{"hash": EMPTY_SHA256, "size": 0, "offset": 0}]


@pytest.mark.parametrize(
    "size, sizes",
    [
        (1, (524288, 2097152, 8388608)),
        (524288, (524288, 2097152, 8388608)),
        (64, (64, 128, 4096)),
        (4096, (2**64 - 1, 2**64 - 1, 2**64 - 1)),
    ],
)
def test_file_not_longer_than_min_chunk_is_one_chunk(write_file, size, sizes):
    data = random_bytes(size, size)
    chunks = orvane_core.chunk_and_hash_file(write_file(data), *sizes)
    assert chunks == [{"hash": hashlib.sha256(data).hexdigest(), "size": size, "offset": 0}]


@pytest.mark.parametrize("sizes", [(0, 1, 2), (0, 0, 0), (5, 4, 8), (1, 8, 4), (2, 2, 1)])
def test_invalid_sizes(write_file, sizes):
    with pytest.raises(RuntimeError) as e:
        orvane_core.chunk_and_hash_file(write_file(b"abc"), *sizes)
    assert str(e.value) == INVALID_SIZES


def test_missing_path_is_reported_before_bad_sizes(tmp_path):
    path = str(tmp_path / "nope.bin")
    with pytest.raises(RuntimeError) as e:
        orvane_core.chunk_and_hash_file(path, 0, 4, 2)
    assert str(e.value) == "File not found: " + path


def test_directory_path_fails(tmp_path):
    with pytest.raises(RuntimeError):
        orvane_core.chunk_and_hash_file(str(tmp_path))


def test_unreadable_file():
    # Root reads anything; a process that has dropped to nobody cannot.
    d = tempfile.mkdtemp(prefix="orvane-cdc-")
    try:
        os.chmod(d, 0o755)
        path = os.path.join(d, "secret.bin")
        with open(path, "wb") as f:
            f.write(b"x" * 1000)
        os.chmod(path, 0o600)
        message = error_in_child(f"orvane_core.chunk_and_hash_file({path!r}, 16, 64, 256)", nobody=True)
        assert message == "Cannot open file: " + path
    finally:
        shutil.rmtree(d)


def test_same_result_for_any_pool_size_and_from_several_threads(write_file):
    data = random_bytes(3_000_000, 9)
    path = write_file(data)
    sizes = (16384, 65536, 262144)
    expected = orvane_core.chunk_and_hash_file(path, *sizes)
    assert len(expected) > 10
    check_chunks(expected, data)
    for n in (1, 2, 16):
        orvane_core.set_max_threads(n)
        assert orvane_core.chunk_and_hash_file(path, *sizes) == expected

    results = [None] * 4

    def run(i):
        results[i] = orvane_core.chunk_and_hash_file(path, *sizes)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def random_with_zero_runs(n, seed):
    """Random bytes with runs of zeros, some longer than a stretch, where only max_chunk cuts."""
    data = bytearray(random_bytes(n, seed))
    rng = random.Random(seed)
    for _ in range(4):
        at = rng.randrange(n)
        length = min(rng.randrange(10 << 20), n - at)
        data[at : at + length] = bytes(length)
    return bytes(data)


# Each file is past the size from which the cutting pass runs on the pool:
# two stretches of at least 4 MiB, or of 8 times min_chunk plus two avg_chunk.
@pytest.mark.parametrize(
    "size, sizes",
    [
        pytest.param((20 << 20) + 1, (4096, 16384, 65536), id="small-chunks"),
        pytest.param((24 << 20) + 7, (64, 4096, 1 << 20), id="stretches-shorter-than-max"),
        pytest.param(8 << 20, (1, 256, 1024), id="min-one-at-threshold"),
        pytest.param((20 << 20) + 3, (4096, 4096, 4096), id="fixed-size"),
        pytest.param((80 << 20) + 5, (524288, 2097152, 8388608), id="defaults"),
    ],
)
def test_cut_on_the_pool_equals_one_thread(write_file, size, sizes):
    data = random_with_zero_runs(size, size)
    path = write_file(data)
    orvane_core.set_max_threads(1)
    expected = orvane_core.chunk_and_hash_file(path, *sizes)
    assert len(expected) > 8
    for n in (2, 5):
        orvane_core.set_max_threads(n)
        assert orvane_core.chunk_and_hash_file(path, *sizes) == expected, f"{n} threads"


def test_progress_of_a_cut_on_the_pool_climbs_to_the_total(write_file):
    data = random_with_zero_runs(20 << 20, 5)
    path = write_file(data)
    sizes = (4096, 16384, 65536)
    orvane_core.set_max_threads(4)
    seen = []
    chunks = orvane_core.chunk_and_hash_file(path, *sizes, progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (len(data), len(data))
    assert all(total == len(data) and done <= total for done, total in seen)
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)
    check_chunks(chunks, data)

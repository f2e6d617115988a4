import os
import re
import threading

import pytest

import orvane_core
from conftest import EMPTY_SHA256, error_in_child, pattern_bytes, sha

MiB = 1 << 20
DEFAULT_CHUNK = 8 * MiB
DIGITS_AND_LETTERS = b"0123456789abcdefghijklmnopqrstuv"


def reference_tree_hash(data, chunk_size):
    if len(data) < 8 * chunk_size:
        return sha(data)
    digests = (sha(data[i : i + chunk_size]) for i in range(0, len(data), chunk_size))
    return sha("".join(digests).encode("ascii"))


def make_sparse(path, size, marks=()):
    """A file of `size` bytes, zero except for (offset, bytes) marks."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in marks:
            f.seek(offset)
            f.write(data)
    return str(path)


def fds_open_on(path):
    target = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                found.append(fd)
        except OSError:
            pass
    return found


def test_known_vector_and_canonical_hash_below_eight_chunks(write_file):
    path = write_file(DIGITS_AND_LETTERS)
    tree = "70eb20a245dfbab11593c74249449425e623952573e05297af4b7bb7e7a6ad1a"
    assert orvane_core.hash_file_tree(path, 4) == tree
    assert orvane_core.hash_file_tree(path, chunk_size=4, num_threads=2) == tree
    assert orvane_core.hash_file(path) == "73337f479fe170d73e53e247f3052e4243cc9c2a0ffa621853d9385c619efb77"

    shorter = write_file(DIGITS_AND_LETTERS[:31], "short.bin")
    assert orvane_core.hash_file_tree(shorter, 4) == orvane_core.hash_file(shorter)


@pytest.mark.parametrize(
    "size, chunk_size",
    [
        (0, 4),
        (1, 1),
        (8, 1),
        (8 * 4 + 1, 4),  # nine chunks, the last one byte
        (9 * 1000 - 1, 1000),
        (8 * 4096 - 1, 4096),
        (3 * MiB + 17, 128 * 1024),
        (2 * MiB, 256 * 1024),
        (5 * MiB + 3, 2 * MiB + 1),  # chunks larger than one read request
    ],
)
def test_matches_reference_for_every_thread_request(write_file, size, chunk_size):
    data = pattern_bytes(size)
    path = write_file(data)
    expected = reference_tree_hash(data, chunk_size)
    for num_threads in (1, 4, 16, 0, -1, 2**31 - 1):
        assert orvane_core.hash_file_tree(path, chunk_size, num_threads) == expected, num_threads


def test_empty_file_gets_digest_of_no_bytes(write_file):
    assert orvane_core.hash_file_tree(write_file(b"")) == EMPTY_SHA256


@pytest.mark.parametrize("size, is_tree", [(8 * DEFAULT_CHUNK - 1, False), (8 * DEFAULT_CHUNK, True)])
def test_eight_chunk_threshold_with_default_chunk_size(tmp_path, size, is_tree):
    path = make_sparse(tmp_path / "f.bin", size, [(0, b"head"), (size - 4, b"tail")])
    with open(path, "rb") as f:
        data = f.read()
    tree = orvane_core.hash_file_tree(path)
    assert tree == orvane_core.hash_file_tree(path, DEFAULT_CHUNK, 0)
    assert tree == reference_tree_hash(data, DEFAULT_CHUNK)
    assert (tree != orvane_core.hash_file(path)) == is_tree


@pytest.mark.slow
def test_file_above_4_gib_is_read_at_true_offsets(tmp_path):
    size = 4 * 1024 * MiB + DEFAULT_CHUNK + 3  # chunk 512 starts at 4294967296, chunk 513 is 3 bytes
    marks = [(0, b"chunk zero"), (4294967296, b"chunk 512"), (size - 3, b"end")]
    path = make_sparse(tmp_path / "big.bin", size, marks)

    zero = sha(bytes(DEFAULT_CHUNK))
    digests = [zero] * 514
    digests[0] = sha(b"chunk zero".ljust(DEFAULT_CHUNK, b"\0"))
    digests[512] = sha(b"chunk 512".ljust(DEFAULT_CHUNK, b"\0"))
    digests[513] = sha(b"end")
    assert orvane_core.hash_file_tree(path) == sha("".join(digests).encode("ascii"))


@pytest.mark.parametrize(
    "size, chunk_size, message",
    [
        (100, 0, "Invalid chunk_size 0 for "),
        (0, 0, "Invalid chunk_size 0 for "),
        (4 * 1024 * MiB, 1, "Chunk count above 4294967295 for "),
        (8 * 1024 * MiB + 1, 2, "Chunk count above 4294967295 for "),
    ],
)
def test_refuses_impossible_chunking_before_any_work(tmp_path, size, chunk_size, message):
    path = make_sparse(tmp_path / "f.bin", size)
    orvane_core.release_pool()
    threads = len(os.listdir("/proc/self/task"))
    with pytest.raises(RuntimeError) as err:
        orvane_core.hash_file_tree(path, chunk_size)
    assert str(err.value) == message + path
    assert len(os.listdir("/proc/self/task")) <= threads  # no pool was built


@pytest.mark.parametrize("name", ["missing.bin", "caf\u00e9/missing.bin", "file/below"])
def test_missing_path(tmp_path, name):
    (tmp_path / "file").write_bytes(b"x" * 64)  # a file where a directory is expected
    path = str(tmp_path / name)
    with pytest.raises(RuntimeError) as err:
        orvane_core.hash_file_tree(path, 4)
    assert str(err.value) == "File not found: " + path


def test_directory_fails_on_its_size(tmp_path):
    with pytest.raises(RuntimeError, match=re.escape(str(tmp_path))):
        orvane_core.hash_file_tree(str(tmp_path), 4)


@pytest.mark.parametrize("chunk_size", [4, 8], ids=["tree", "canonical"])
def test_unreadable_file(shared_dir, chunk_size):
    path = os.path.join(shared_dir, "secret.bin")
    with open(path, "wb") as f:
        f.write(DIGITS_AND_LETTERS)
    os.chmod(path, 0o600)
    message = error_in_child(f"orvane_core.hash_file_tree({path!r}, {chunk_size})", nobody=True)
    assert message == f"Cannot open file: {path}"


def test_file_truncated_while_hashing(tmp_path):
    size, chunk_size = 256 * MiB, 64 * 1024
    path = str(tmp_path / "shrinking.bin")
    for _ in range(20):
        make_sparse(path, size)
        outcome = {}

        def run():
            try:
                outcome["digest"] = orvane_core.hash_file_tree(path, chunk_size, 1)
            except RuntimeError as e:
                outcome["error"] = str(e)

        caller = threading.Thread(target=run)
        caller.start()
        # A chunk task holds the file open only after the size was read.
        while caller.is_alive() and not fds_open_on(path):
            pass
        os.truncate(path, size // 2)
        caller.join()
        if "error" in outcome:
            break
    else:
        pytest.fail("the call always finished before the file shrank")

    match = re.fullmatch(r"Failed to read chunk at offset (\d+)", outcome["error"])
    assert match, outcome["error"]
    offset = int(match.group(1))
    assert offset % chunk_size == 0 and size // 2 <= offset < size
    # Every task of the call is over: none holds the file any more.
    assert fds_open_on(path) == []


@pytest.mark.parametrize("disturb", [False, True], ids=["contract-kept", "pool-resized-and-released-meanwhile"])
def test_many_python_threads_at_once(write_file, disturb):
    chunk_size = 64 * 1024
    data = pattern_bytes(2 * MiB + 123)
    path = write_file(data)
    expected = reference_tree_hash(data, chunk_size)
    results, errors = [], []
    done = threading.Event()

    def hasher(k):
        try:
            for i in range(8):
                num_threads = (k + i) % 5 if disturb else 0
                results.append(orvane_core.hash_file_tree(path, chunk_size, num_threads))
        except Exception as e:  # reported below, not swallowed
            errors.append(e)

    def disturber():
        i = 0
        while not done.is_set():
            orvane_core.release_pool() if i % 2 else orvane_core.set_max_threads(i % 4)
            i += 1

    threads = [threading.Thread(target=hasher, args=(k,)) for k in range(8)]
    helper = threading.Thread(target=disturber) if disturb else None
    for t in threads:
        t.start()
    if helper:
        helper.start()
    for t in threads:
        t.join()
    done.set()
    if helper:
        helper.join()
    assert errors == []
    assert results == [expected] * 64

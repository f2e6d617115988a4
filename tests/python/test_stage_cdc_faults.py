"""stage_cdc when publishing fails: the message, no temporary file left, and
every object present holds exactly the bytes its name says."""
import os
import re

import pytest

import orvane_core
from conftest import error_in_child, long_objects_root, pattern_bytes, sha, store_ids

SIZES = (4096, 16384, 65536)


@pytest.fixture
def sample(public_dir):
    path = public_dir / "blob.bin"
    path.write_bytes(pattern_bytes(300_000))
    os.chmod(public_dir, 0o777)
    chunks = orvane_core.chunk_and_hash_file(str(path), *SIZES)
    assert len(chunks) > 2
    return str(path), public_dir, [c["hash"] for c in chunks]


def stage_unprivileged(path, objects):
    return error_in_child(f"orvane_core.stage_cdc({path!r}, {objects!r}, *{SIZES!r})", nobody=True)


def test_shard_directory_that_cannot_be_created(sample):
    path, root, ids = sample
    objects = root / "objects"
    objects.mkdir()
    (objects / ids[1][:2]).write_bytes(b"in the way")
    with pytest.raises(RuntimeError, match="cannot create directories: Not a directory"):
        orvane_core.stage_cdc(path, str(objects), *SIZES)
    (objects / ids[1][:2]).unlink()
    store_ids(objects)
    assert os.path.exists(objects / ids[0][:2] / ids[0][2:])  # the chunk before it stays


def test_temporary_object_that_cannot_be_opened(sample):
    path, root, ids = sample
    objects = root / "objects"
    objects.mkdir(mode=0o777)
    os.chmod(objects, 0o777)
    shard = objects / ids[0][:2]
    shard.mkdir()  # root's 0755: uid 65534 cannot create the temporary file
    out = stage_unprivileged(path, str(objects))
    assert re.fullmatch(re.escape(f"Cannot open temp object for write: {shard}/rest.tmp.") + r"\d+(\.\d+)?: Permission denied", out)
    assert os.listdir(shard) == []


def test_rename_that_fails_without_an_object(tmp_path):
    objects = long_objects_root(tmp_path)
    src = tmp_path / "blob.bin"
    src.write_bytes(b"x" * 1000)
    object_id = sha(b"x" * 1000)
    with pytest.raises(RuntimeError) as err:
        orvane_core.stage_cdc(str(src), objects, *SIZES)
    assert str(err.value) == f"Failed to publish object {object_id}: File name too long"
    assert os.listdir(os.path.join(objects, object_id[:2])) == []


def test_unopenable_source_leaves_the_store_empty(sample):
    path, root, _ = sample
    os.chmod(path, 0)
    objects = root / "objects"
    assert stage_unprivileged(path, str(objects)) == "Cannot open file: " + path
    assert os.listdir(objects) == []

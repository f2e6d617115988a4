"""clean_temp_files: the maintenance call that removes temporary files left
by interrupted stagings, never an object."""
import json
import os
import signal
import struct
import subprocess
import sys
import time

import pytest

import orvane_core
from conftest import (MARKER_PREFIX, TEMP_PREFIXES, file_sha, kill_collector_after_its_aside, live_remover, obj,
                      one_old_object, pattern_bytes, random_bytes, run_unprivileged, set_aside, sha, steps_of_another_thread,
                      stop_child, store_ids)

DAY = 86400


def put(path, data, age):
    """A file of `data` whose modification time is `age` seconds ago."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    when = time.time() - age
    os.utime(path, (when, when))
    return path


def listing(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, names in os.walk(root) for n in names + dirs)


@pytest.fixture
def store(tmp_path, write_file):
    """A staged store, its objects back-dated by a year."""
    objects = str(tmp_path / "objects")
    orvane_core.stage_cdc(write_file(pattern_bytes(300_000)), objects, 4096, 16384, 65536)
    year = time.time() - 365 * DAY
    for d, _, names in os.walk(objects):
        for n in names:
            os.utime(os.path.join(d, n), (year, year))
    return objects


def test_removes_only_stale_temporary_files(store):
    shard = os.path.join(store, sorted(n for n in os.listdir(store) if len(n) == 2)[0])
    stale = [
        put(os.path.join(store, ".stage-tmp.123.0"), b"a" * 1000, 2 * DAY),
        put(os.path.join(store, ".chunk-tmp.123.4"), b"b" * 300, 2 * DAY),
        put(os.path.join(shard, "rest.tmp.999"), b"c" * 50, DAY + 60),
        put(os.path.join(store, "7f", "rest.tmp.1.2"), b"", 3 * DAY),
    ]
    fresh = [
        put(os.path.join(store, ".stage-tmp.124.1"), b"d" * 10, 3600),
        put(os.path.join(shard, "rest.tmp.1000"), b"e" * 20, DAY - 60),
    ]
    # Old, but not temporary files of the store: named otherwise, deeper, in a
    # directory that is no shard, or not regular files.
    outside = str(os.path.dirname(store))
    target = put(os.path.join(outside, "target"), b"f", 2 * DAY)
    untouched = [
        put(os.path.join(store, "rest.tmp.5"), b"g", 2 * DAY),
        put(os.path.join(store, "stage-tmp.5"), b"g", 2 * DAY),
        put(os.path.join(shard, ".stage-tmp.5.0"), b"g", 2 * DAY),
        put(os.path.join(shard, "deeper", "rest.tmp.5"), b"g", 2 * DAY),
        put(os.path.join(store, "zz", "rest.tmp.5"), b"g", 2 * DAY),
        put(os.path.join(store, "AB", "rest.tmp.5"), b"g", 2 * DAY),
        put(os.path.join(store, "abc", "rest.tmp.5"), b"g", 2 * DAY),
    ]
    os.symlink(target, os.path.join(store, ".stage-tmp.link"))
    free = next(f"{i:02x}" for i in range(256) if not os.path.exists(os.path.join(store, f"{i:02x}")))
    os.symlink(shard, os.path.join(store, free))  # a link to a shard is not a shard
    os.mkdir(os.path.join(store, ".chunk-tmp.dir"))
    before = listing(store)

    assert orvane_core.clean_temp_files(store) == {"files": 4, "bytes": 1350}
    gone = {os.path.relpath(p, store) for p in stale}
    assert listing(store) == [p for p in before if p not in gone]
    assert all(os.path.exists(p) for p in fresh + untouched + [target])

    assert orvane_core.clean_temp_files(store, DAY) == {"files": 0, "bytes": 0}
    assert orvane_core.clean_temp_files(store, min_age_seconds=0) == {"files": 2, "bytes": 30}
    assert all(os.path.exists(p) for p in untouched + [target])
    # Objects are never touched, however old.
    for d, _, names in os.walk(store):
        for n in names:
            if len(n) == 62:
                with open(os.path.join(d, n), "rb") as f:
                    assert sha(f.read()) == os.path.basename(d) + n


@pytest.mark.parametrize("age, min_age, removed", [
    (3600 + 30, 3600, True),
    (3600 - 30, 3600, False),
    (-3600, 0, False),  # modified in the future: clock skew
    (-DAY + 60, 0, False),
    (-DAY - 60, 0, True),  # too far ahead to ever come of age
    (-100 * 365 * DAY, 2**64 - 1, True),
    (10, 0, True),
    (100 * 365 * DAY, 2**64 - 1, False),
])
def test_age_threshold(tmp_path, age, min_age, removed):
    objects = tmp_path / "objects"
    put(str(objects / ".stage-tmp.1.0"), b"xyz", age)
    assert orvane_core.clean_temp_files(str(objects), min_age) == {"files": int(removed), "bytes": 3 * removed}


@pytest.mark.parametrize("min_age", [2**57, 2**62, 2**63, 2**64 - 1])
def test_an_age_beyond_the_clock_leaves_fresh_files(tmp_path, min_age):
    objects = tmp_path / "objects"
    put(str(objects / ".stage-tmp.1.0"), b"xyz", 0)
    put(str(objects / "ab" / "rest.tmp.1"), b"xyz", 10)
    assert orvane_core.clean_temp_files(str(objects), min_age) == {"files": 0, "bytes": 0}
    assert listing(objects) == [".stage-tmp.1.0", "ab", "ab/rest.tmp.1"]


def test_missing_or_unusable_objects_dir(tmp_path, public_dir):
    assert orvane_core.clean_temp_files(str(tmp_path / "missing")) == {"files": 0, "bytes": 0}
    assert orvane_core.clean_temp_files(str(tmp_path / "missing" / "deeper"), 0) == {"files": 0, "bytes": 0}
    with pytest.raises(TypeError):
        orvane_core.clean_temp_files(str(tmp_path), -1)
    with pytest.raises(TypeError):
        orvane_core.clean_temp_files(str(tmp_path), 1.5)
    with pytest.raises(ValueError):
        orvane_core.clean_temp_files(str(tmp_path) + "\0x")

    objects = public_dir / "objects"
    put(str(objects / ".stage-tmp.1.0"), b"x", 2 * DAY)
    put(str(objects / "ab" / "rest.tmp.1"), b"x", 2 * DAY)
    os.chmod(objects, 0o700)
    code = f"""
        for path in ({str(objects)!r}, {str(objects / "ab")!r}):
            try:
                print(orvane_core.clean_temp_files(path))
            except RuntimeError as e:
                print(e)
    """
    assert run_unprivileged(code).stdout.splitlines() == [
        f"Cannot open objects directory: {objects}: Permission denied",
        f"Cannot open objects directory: {objects / 'ab'}: Permission denied",
    ]
    os.chmod(objects, 0o755)  # can list the root, not remove from it
    assert run_unprivileged(code).stdout.splitlines() == [
        f"Cannot remove temporary file: {objects}/.stage-tmp.1.0: Permission denied",
        "{'files': 0, 'bytes': 0}",
    ]


@pytest.mark.parametrize("below", ["", "objects", "objects/deeper"])
def test_objects_dir_that_is_a_file_or_below_one_fails(tmp_path, below):
    blocker = tmp_path / "store"
    blocker.write_bytes(b"not a directory")
    path = os.path.join(str(blocker), below) if below else str(blocker)
    with pytest.raises(RuntimeError) as err:
        orvane_core.clean_temp_files(path, 0)
    assert str(err.value) == f"Cannot open objects directory: {path}: Not a directory"
    assert blocker.read_bytes() == b"not a directory"


def objects_left(objects):
    """Object files of the store by id, leaving out temporary files."""
    return {os.path.basename(d) + n: os.path.join(d, n) for d, _, names in os.walk(objects)
            for n in names if len(n) == 62 and len(os.path.basename(d)) == 2}


def streaming_after_the_header(objects):
    temps = [n for n in os.listdir(objects) if n.startswith(".stage-tmp.")]
    return any(os.path.getsize(objects / n) > 0 for n in temps) and objects_left(objects)


def many_objects_published(objects):
    return len(objects_left(objects)) >= 16


# What the staging is doing when it is killed: streaming a large layer into a
# ".stage-tmp." file once the header's object is published, or writing small
# objects while earlier ones are being flushed and renamed.
KILLED_STAGINGS = {
    "large_layer_streaming": ([64 << 20], False, 0, streaming_after_the_header),
    "objects_being_flushed": ([1 << 20] * 96, True, None, many_objects_published),
}


@pytest.mark.parametrize("case", KILLED_STAGINGS)
def test_killed_staging_leaves_complete_objects_and_temporary_files(public_dir, case):
    sizes, distinct, cap, killed_when = KILLED_STAGINGS[case]
    header, pos = {}, 0
    for i, size in enumerate(sizes):
        header[f"w{i}"] = {"dtype": "U8", "shape": [size], "data_offsets": [pos, pos + size]}
        pos += size
    text = json.dumps(header).encode()
    path = public_dir / "m.safetensors"
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        if distinct:
            f.write(random_bytes(pos, 5))
        f.truncate(8 + len(text) + pos)
    # The flushes only cost anything, and only order anything, on a disk.
    fs_type = subprocess.run(["stat", "-f", "-c", "%T", str(public_dir)], capture_output=True, text=True,
                             check=True).stdout.strip()
    assert fs_type not in ("tmpfs", "ramfs"), f"the store must be on a disk, not {fs_type}"
    objects = public_dir / "objects"
    stage = f"orvane_core.stage_safetensors({str(path)!r}, {str(objects)!r}{'' if cap is None else f', {cap}'})"
    proc = subprocess.Popen([sys.executable, "-c", f"import orvane_core\n{stage}"])
    try:
        while proc.poll() is None:
            # Looked at while held still: the kill finds the staging as seen,
            # and a moment shorter than the look is not missed.
            stop_child(proc)
            if objects.exists() and killed_when(objects):
                break
            proc.send_signal(signal.SIGCONT)
            time.sleep(0.001)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    if proc.returncode != -signal.SIGKILL:
        pytest.skip("the staging finished before it could be killed")
    # Every name in the store holds its complete bytes.
    damaged = [i for i, p in objects_left(objects).items() if file_sha(p) != i]
    assert damaged == []
    temps = {os.path.join(d, n): os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(objects)
             for n in names if n.startswith(TEMP_PREFIXES)}
    assert orvane_core.clean_temp_files(str(objects)) == {"files": 0, "bytes": 0}  # too recent
    assert orvane_core.clean_temp_files(str(objects), 0) == {"files": len(temps), "bytes": sum(temps.values())}
    assert store_ids(str(objects))  # nothing but complete objects left; the header object stays


def test_releases_the_interpreter_lock(tmp_path):
    objects = tmp_path / "objects"
    for shard in range(256):
        d = objects / f"{shard:02x}"
        d.mkdir(parents=True)
        for i in range(20):
            (d / f"rest.tmp.{i}").write_bytes(b"")
    during, cleaned = steps_of_another_thread(lambda: orvane_core.clean_temp_files(str(objects), 0))
    assert cleaned == {"files": 256 * 20, "bytes": 0}
    # With the lock held for the whole native call the other thread could not run at all.
    assert during > 1000


# ------------------------------------------------ what dead removers leave

TOKEN = "fedcba9876543210"


def test_puts_back_what_a_killed_collector_left_aside_whatever_the_age(tmp_path):
    objects, source, staged, digest = one_old_object(tmp_path, 2)
    aside, token = kill_collector_after_its_aside(objects, digest, tmp_path)
    assert os.path.isfile(aside) and not os.path.exists(obj(objects, digest))
    assert orvane_core.clean_temp_files(objects, 2**64 - 1) == {"files": 0, "bytes": 0}
    assert not os.path.exists(aside)
    orvane_core.restore_file(staged["parts"], objects, str(tmp_path / "back.bin"), whole_hash=staged["whole_hash"])
    assert (tmp_path / "back.bin").read_bytes() == source.read_bytes()
    # The marker goes by the age rule.
    assert os.path.isfile(os.path.join(objects, MARKER_PREFIX + token))
    assert orvane_core.clean_temp_files(objects, 0) == {"files": 1, "bytes": 0}
    assert store_ids(objects) == {digest}


@pytest.mark.parametrize("case, back, result", [
    ("marker missing", True, (0, 0)),
    ("marker not held", True, (0, 0)),
    ("object there again", True, (1, 5000)),
    ("live remover", False, (0, 0)),
])
def test_asides_of_dead_removers_go_back_those_of_live_ones_stay(tmp_path, case, back, result):
    objects = str(tmp_path / "objects")
    source = tmp_path / "f.bin"
    source.write_bytes(random_bytes(5000, 3))
    [part] = orvane_core.stage_cdc(str(source), objects, 1 << 20, 2 << 20, 4 << 20)["parts"]
    aside = set_aside(objects, part["hash"], TOKEN)
    marker = os.path.join(objects, MARKER_PREFIX + TOKEN)
    if case == "marker not held":
        put(marker, b"", 0)
    if case == "object there again":
        orvane_core.stage_cdc(str(source), objects, 1 << 20, 2 << 20, 4 << 20)
    if case == "live remover":
        with live_remover(objects, TOKEN):
            assert orvane_core.clean_temp_files(objects, 0) == {"files": 0, "bytes": 0}
            assert orvane_core.verify_objects(objects)["foreign"] == []
        os.remove(marker)
    else:
        assert orvane_core.clean_temp_files(objects) == dict(zip(("files", "bytes"), result))
    assert os.path.exists(aside) != back and os.path.exists(obj(objects, part["hash"])) == back
    if back:
        assert file_sha(obj(objects, part["hash"])) == part["hash"]
        if os.path.exists(marker):
            os.remove(marker)
        assert store_ids(objects) == {part["hash"]}


def test_an_aside_left_beside_another_kind_of_entry_stays(tmp_path):
    objects = str(tmp_path / "objects")
    source = tmp_path / "f.bin"
    source.write_bytes(random_bytes(5000, 4))
    [part] = orvane_core.stage_cdc(str(source), objects, 1 << 20, 2 << 20, 4 << 20)["parts"]
    aside = set_aside(objects, part["hash"], TOKEN)
    os.mkdir(obj(objects, part["hash"]))  # not the object: the owner decides
    assert orvane_core.clean_temp_files(objects, 0) == {"files": 0, "bytes": 0}
    assert os.path.isfile(aside)


@pytest.mark.parametrize("age, min_age, held, removed", [
    (2 * DAY, DAY, False, True),
    (3600, DAY, False, False),
    (2 * DAY, 0, True, False),
])
def test_markers_nobody_holds_go_by_age(tmp_path, age, min_age, held, removed):
    objects = tmp_path / "objects"
    marker = put(str(objects / (MARKER_PREFIX + TOKEN)), b"", age)
    if held:
        with live_remover(str(objects), TOKEN):
            os.utime(marker, (time.time() - age,) * 2)
            assert orvane_core.clean_temp_files(str(objects), min_age)["files"] == 0
    else:
        assert orvane_core.clean_temp_files(str(objects), min_age)["files"] == int(removed)
    assert os.path.exists(marker) != removed

"""verify_objects: re-hashing a store's objects without changing it."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

import orvane_core
from conftest import MIB, interrupt_child, obj, opened, pattern_bytes, random_bytes, sha, steps_of_another_thread, store_ids

EMPTY = {"objects": 0, "bytes": 0, "damaged": [], "foreign": [], "removed": []}


def snapshot(root):
    """Every entry under root with its kind, size, time and, for files, bytes."""
    out = {}
    for d, dirs, names in os.walk(root):
        for n in dirs + names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            data = None
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    data = f.read()
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, data)
    return out


@pytest.fixture
def store(tmp_path, write_file):
    """A staged store of objects of many sizes, and its ids."""
    objects = str(tmp_path / "objects")
    orvane_core.stage_cdc(write_file(random_bytes(3 * MIB, 5)), objects, 4096, 16384, 65536)
    orvane_core.stage_cdc(write_file(pattern_bytes(5 * MIB + 3), "big.bin"), objects, 1 * MIB, 2 * MIB, 4 * MIB)
    return objects, sorted(store_ids(objects))


def store_bytes(objects, ids):
    return sum(os.path.getsize(obj(objects, i)) for i in ids)


def flip_byte(path):
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        b = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([b[0] ^ 1]))


def truncate(path):
    os.truncate(path, os.path.getsize(path) - 1)


def append_byte(path):
    with open(path, "ab") as f:
        f.write(b"x")


def directory(path):
    os.remove(path)
    os.mkdir(path)


def symlink(path):
    # Even a link to the right bytes is no object.
    copy = path + ".copy"
    os.rename(path, copy)
    os.symlink(copy, path)
    return os.path.relpath(copy, os.path.dirname(os.path.dirname(path)))


def fifo(path):
    os.remove(path)
    os.mkfifo(path)


@pytest.mark.parametrize("backend", ["scalar", "sha-ni", "avx2"])
@pytest.mark.parametrize("damage", [None, flip_byte, truncate, append_byte, directory, symlink, fifo],
                         ids=["intact", "flipped", "truncated", "longer", "directory", "symlink", "fifo"])
def test_finds_every_damaged_object_and_changes_nothing(store, backend, damage):
    if not orvane_core.set_hash_backend(backend):
        pytest.skip(f"this processor lacks {backend}")
    objects, ids = store
    victims = ids[1::7]
    expected_bytes = store_bytes(objects, ids)
    foreign = []
    for victim in victims if damage else []:
        expected_bytes -= os.path.getsize(obj(objects, victim))
        left = damage(obj(objects, victim))
        if damage in (flip_byte, truncate, append_byte):
            expected_bytes += os.path.getsize(obj(objects, victim))
        if left:
            foreign.append(os.path.join(objects, left))
    before = snapshot(objects)
    result = orvane_core.verify_objects(objects)
    assert result == {"objects": len(ids), "bytes": expected_bytes, "damaged": victims if damage else [],
                      "foreign": sorted(foreign), "removed": []}
    assert snapshot(objects) == before


def test_repair_by_removing_damaged_ids_and_staging_again(store, tmp_path):
    objects, ids = store
    source = tmp_path / "f.bin"
    flip_byte(obj(objects, ids[3]))
    truncate(obj(objects, ids[5]))
    damaged = orvane_core.verify_objects(objects)["damaged"]
    assert damaged == sorted([ids[3], ids[5]])
    for i in damaged:
        os.remove(obj(objects, i))
    orvane_core.stage_cdc(str(source), objects, 4096, 16384, 65536)
    orvane_core.stage_cdc(str(tmp_path / "big.bin"), objects, 1 * MIB, 2 * MIB, 4 * MIB)
    assert sorted(store_ids(objects)) == ids
    assert orvane_core.verify_objects(objects)["damaged"] == []


def test_foreign_entries_and_temporary_files(store):
    objects, ids = store
    shard = os.path.join(objects, ids[0][:2])
    free = next(f"{i:02x}" for i in range(256) if not os.path.exists(os.path.join(objects, f"{i:02x}")))
    foreign = [
        os.path.join(objects, "README"),
        os.path.join(objects, "AB"),  # upper-case: no shard
        os.path.join(objects, "abc"),
        os.path.join(objects, free),  # a file where a shard would be
        os.path.join(shard, "x"),
        os.path.join(shard, ids[0][2:].upper()),
        os.path.join(shard, ids[0][2:] + "0"),
        os.path.join(shard, ".stage-tmp.1.0"),  # only in the store's root
    ]
    for p in foreign:
        with open(p, "wb") as f:
            f.write(b"?")
    deeper = os.path.join(shard, "deeper")
    os.makedirs(os.path.join(deeper, ids[1][:2]))
    foreign.append(deeper)
    linked = os.path.join(objects, next(f"{i:02x}" for i in range(255, -1, -1)
                                        if not os.path.exists(os.path.join(objects, f"{i:02x}"))))
    os.symlink(shard, linked)  # a link to a shard is not a shard
    foreign.append(linked)
    for p in [".stage-tmp.1.0", ".chunk-tmp.2.3", os.path.join(ids[0][:2], "rest.tmp.4"),
              ".collect-tmp.0123456789abcdef", os.path.join(ids[0][:2], f"rest.tmp.aside.{'0' * 62}.{'1' * 16}")]:
        with open(os.path.join(objects, p), "wb") as f:
            f.write(b"partial")
    result = orvane_core.verify_objects(objects)
    assert result == {"objects": len(ids), "bytes": store_bytes(objects, ids), "damaged": [],
                      "foreign": sorted(foreign), "removed": []}


def test_empty_or_missing_store(tmp_path):
    (tmp_path / "empty").mkdir()
    assert orvane_core.verify_objects(str(tmp_path / "empty")) == EMPTY
    for missing in (tmp_path / "missing", tmp_path / "missing" / "deeper"):
        for repair in (False, True):
            with pytest.raises(orvane_core.OrvaneFileNotFoundError,
                               match=f"^Cannot open objects directory: {missing}: No such file or directory$"):
                orvane_core.verify_objects(str(missing), remove_damaged=repair)
    with pytest.raises(ValueError):
        orvane_core.verify_objects(str(tmp_path) + "\0x")


@pytest.mark.parametrize("below", ["", "objects"])
def test_objects_dir_that_is_a_file_or_below_one_fails(tmp_path, below):
    blocker = tmp_path / "store"
    blocker.write_bytes(b"not a directory")
    path = os.path.join(str(blocker), below) if below else str(blocker)
    with pytest.raises(RuntimeError) as err:
        orvane_core.verify_objects(path)
    assert str(err.value) == f"Cannot open objects directory: {path}: Not a directory"


def test_progress_climbs_to_the_total_on_the_calling_thread(store):
    objects, ids = store
    total = store_bytes(objects, ids)
    seen = []
    result = orvane_core.verify_objects(objects, progress=lambda done, size: seen.append((done, size,
                                                                                         threading.get_ident())))
    assert result["bytes"] == total
    assert seen[-1] == (total, total, threading.get_ident())
    assert all(size == total and ident == threading.get_ident() for _, size, ident in seen)
    dones = [done for done, _, _ in seen]
    assert dones == sorted(dones)

    class Stop(Exception):
        pass

    def stop(done, size):
        raise Stop(done)

    before = snapshot(objects)
    with pytest.raises(Stop):
        orvane_core.verify_objects(objects, progress=stop)
    assert snapshot(objects) == before


def sparse_store(root, count, size):
    """`count` sparse objects of `size` zero bytes under made-up ids: all
    damaged, cheap to make, long to hash."""
    for i in range(count):
        name = f"{i:064x}"
        os.makedirs(os.path.join(root, name[:2]), exist_ok=True)
        with open(os.path.join(root, name[:2], name[2:]), "wb") as f:
            f.truncate(size)


def test_releases_the_interpreter_lock(tmp_path):
    objects = str(tmp_path / "objects")
    sparse_store(objects, 64, 4 * MIB)
    during, result = steps_of_another_thread(lambda: orvane_core.verify_objects(objects))
    assert result["objects"] == 64 and len(result["damaged"]) == 64
    assert during > 1000


# Two workers, as on the smallest machine: on many cores 16 GiB could be
# verified before the signal.
CHILD = """
import signal, sys, time, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
orvane_core.set_max_threads(2)
print("ready", flush=True)
try:
    orvane_core.verify_objects(sys.argv[1])
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.slow
def test_sigint_stops_the_call_quickly(tmp_path):
    objects = str(tmp_path / "objects")
    sparse_store(objects, 2000, 8 * MIB)  # 16 GiB
    assert interrupt_child(CHILD, objects, under_way=opened(objects, after_reading=64 * MIB)) < 0.5


# Replaces every object of the store, at the first progress report, by an
# entry of another kind: the objects already open still hash, the others
# are damaged, whenever the swap happens. A FIFO must never be waited on.
# One worker holds at most a few objects open at a time; "held" says whether
# it had read less than half the store's bytes once the swap was over, so
# that the objects it had yet to open were many.
SWAPPING_CHILD = """
import json, os, sys, orvane_core
objects, kind = sys.argv[1], sys.argv[2]
with open(sys.argv[3]) as f:
    ids = json.load(f)
orvane_core.set_max_threads(1)
state = {"swapped": 0, "held": None}

def read_bytes():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))

def swap(done, total):
    if state["swapped"]:
        return
    for i in ids:
        p = os.path.join(objects, i[:2], i[2:])
        if kind == "fifo":  # in one step: the object never looks removed
            os.mkfifo(p + ".fifo")
            os.rename(p + ".fifo", p)
        else:
            os.remove(p)
            os.mkdir(p)
        state["swapped"] += 1
    state["held"] = read_bytes() - before < total // 2

before = read_bytes()
result = orvane_core.verify_objects(objects, progress=swap)
print(json.dumps([result["objects"], result["damaged"], state["swapped"], state["held"]]))
"""


def zero_objects(root, count):
    """`count` sparse objects of zeros, each a byte longer than the one
    before from 1 MiB on, under their right names; their ids."""
    hasher, ids = hashlib.sha256(bytes(MIB)), []
    for i in range(count):
        ids.append(hasher.hexdigest())
        os.makedirs(os.path.join(root, ids[-1][:2]), exist_ok=True)
        with open(obj(root, ids[-1]), "wb") as f:
            f.truncate(MIB + i)
        hasher.update(bytes(1))
    return ids


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_entry_replaced_after_the_walk_counts_as_damaged(tmp_path, kind):
    for count in (512, 4096, 32768):  # until the swap is over before half the store is read
        objects = str(tmp_path / f"objects{count}")
        ids = zero_objects(objects, count)
        listed = tmp_path / "ids.json"
        listed.write_text(json.dumps(ids))
        out = subprocess.run([sys.executable, "-c", SWAPPING_CHILD, objects, kind, str(listed)],
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        found, damaged, swapped, held = json.loads(out.stdout)
        if held:
            break
        shutil.rmtree(objects)
    else:
        pytest.fail("the swap was never over before half the store was read")
    # An object that a lane found missing between removal and mkdir no
    # longer counts.
    assert swapped == len(ids) and (found == len(ids) if kind == "fifo" else found <= len(ids))
    assert damaged and set(damaged) <= set(ids) and damaged == sorted(damaged)
    # Those opened before the swap was over are fewer than half and a lane each.
    assert len(damaged) > len(ids) // 4


# ---------------------------------------------------------------- repair


@pytest.mark.parametrize("damage,removable", [(flip_byte, True), (truncate, True), (append_byte, True),
                                              (symlink, True), (directory, False), (fifo, False)],
                         ids=["flipped", "truncated", "longer", "symlink", "directory", "fifo"])
def test_repair_removes_damaged_files_and_links_then_staging_publishes_them_again(store, tmp_path, damage,
                                                                                     removable):
    objects, ids = store
    victim = ids[4]
    left = damage(obj(objects, victim))
    plain = orvane_core.verify_objects(objects)
    assert plain["damaged"] == [victim] and plain["removed"] == []
    repaired = orvane_core.verify_objects(objects, remove_damaged=True)
    assert repaired["damaged"] == [victim] and repaired["removed"] == ([victim] if removable else [])
    assert os.path.lexists(obj(objects, victim)) != removable
    if left:  # a link's target is not the store's to remove
        assert os.path.exists(os.path.join(objects, left))
        os.remove(os.path.join(objects, left))
    if not removable:
        return
    staged = orvane_core.stage_cdc(str(tmp_path / "f.bin"), objects, 4096, 16384, 65536)
    staged_big = orvane_core.stage_cdc(str(tmp_path / "big.bin"), objects, 1 * MIB, 2 * MIB, 4 * MIB)
    assert [p["hash"] for p in staged["parts"] + staged_big["parts"] if p["written"]] == [victim]
    assert orvane_core.verify_objects(objects, remove_damaged=True) == {
        "objects": len(ids), "bytes": store_bytes(objects, ids), "damaged": [], "foreign": [], "removed": []}


REPLACING_CHILD = """
import json, os, sys, orvane_core
objects, victim, good = sys.argv[1], sys.argv[2], sys.argv[3]
swapped = []

def replace(done, total):
    # A staging publishing a correct copy after the damaged one was read.
    if not swapped:
        os.rename(good, os.path.join(objects, victim[:2], victim[2:]))
        swapped.append(True)

result = orvane_core.verify_objects(objects, remove_damaged=True, progress=replace)
print(json.dumps([result["damaged"], result["removed"], bool(swapped)]))
"""


def test_an_entry_replaced_since_it_was_found_damaged_is_not_removed(tmp_path):
    objects = str(tmp_path / "objects")
    data = random_bytes(4096, 3)
    victim = sha(data)
    os.makedirs(os.path.join(objects, victim[:2]))
    with open(obj(objects, victim), "wb") as f:
        f.write(bytes(4096))  # the right size, other bytes
    good = str(tmp_path / "good")
    with open(good, "wb") as f:
        f.write(data)
    # A long damaged object keeps the call busy after the small one is read.
    sparse_store(objects, 1, 2048 * MIB)
    out = subprocess.run([sys.executable, "-c", REPLACING_CHILD, objects, victim, good], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    damaged, removed, swapped = json.loads(out.stdout)
    assert swapped and victim in damaged
    assert removed == [f"{0:064x}"]
    with open(obj(objects, victim), "rb") as f:
        assert f.read() == data


# Stages `source` again from another process at the first progress report,
# once the walk has measured the damaged objects: staging publishes good
# copies over them. One worker and a long object listed first keep the
# damaged ones unopened until the staging is done; "held" says whether the
# next report still found the worker in that first object.
RESTAGING_CHILD = """
import json, subprocess, sys, orvane_core
objects, source, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
STAGE = "import sys, orvane_core; orvane_core.stage_cdc(sys.argv[1], sys.argv[2], 4096, 16384, 65536)"
orvane_core.set_max_threads(1)
state = {"staged": False, "held": None}

def restage(done, total):
    if not state["staged"]:
        subprocess.run([sys.executable, "-c", STAGE, source, objects], check=True)
        state["staged"] = True
    elif state["held"] is None:
        state["held"] = done < first

result = orvane_core.verify_objects(objects, remove_damaged=True, progress=restage)
print(json.dumps({"held": bool(state["held"]), "damaged": result["damaged"], "removed": result["removed"]}))
"""


def first_in_listing(objects, size):
    """A sparse damaged object of `size` bytes that the walk lists before
    every other entry; its id."""
    shard = next(n for n in os.listdir(objects) if len(n) == 2)
    for i in range(64):
        tail = f"{i:062x}"
        path = os.path.join(objects, shard, tail)
        with open(path, "wb") as f:
            f.truncate(size)
        if os.listdir(os.path.join(objects, shard))[0] == tail:
            return shard + tail
        os.remove(path)
    pytest.skip("no name this file system lists first in its directory")


def test_good_copies_staged_after_the_walk_are_never_removed(tmp_path):
    source = str(tmp_path / "f.bin")
    with open(source, "wb") as f:
        f.write(random_bytes(1 * MIB, 21))
    for size in (1024 * MIB, 4096 * MIB, 16384 * MIB):  # until the first object outlasts the staging
        objects = str(tmp_path / f"objects{size}")
        staged = orvane_core.stage_cdc(source, objects, 4096, 16384, 65536)
        victims = [p["hash"] for p in staged["parts"]][:20]
        assert len(set(victims)) == 20
        for i, victim in enumerate(victims):  # both wrong sizes
            (append_byte if i % 2 else truncate)(obj(objects, victim))
        first = first_in_listing(objects, size)
        out = subprocess.run([sys.executable, "-c", RESTAGING_CHILD, objects, source, str(size)],
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        result = json.loads(out.stdout)
        if result["held"]:
            break
        shutil.rmtree(objects)
    else:
        pytest.fail("the staging never finished before the first object was hashed")
    assert result["damaged"] == [first] and result["removed"] == [first]
    assert orvane_core.verify_objects(objects)["damaged"] == []
    assert store_ids(objects) == {p["hash"] for p in staged["parts"]}
    back = str(tmp_path / "back.bin")
    orvane_core.restore_file(staged["parts"], objects, back, whole_hash=staged["whole_hash"])
    with open(back, "rb") as a, open(source, "rb") as b:
        assert a.read() == b.read()

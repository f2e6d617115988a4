"""The object store under damage and hostile conditions: damaged objects are
published over, objects are read-only, failures name their cause, a
read-only store still re-stages, and a process that removes empty shard
directories meanwhile makes no call fail."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

import orvane_core
from conftest import end_to_end, many_parts_file, obj, pattern_bytes, run_python, sha, st_bytes, store_ids

SIZES = (4096, 16384, 65536)


def safetensors(layers):
    """A checkpoint of (name, bytes) layers in order; returns (raw, header bytes)."""
    head = st_bytes(end_to_end({name: len(data) for name, data in layers}))
    return head + b"".join(d for _, d in layers), head


def run_as_nobody(code, check=True):
    """Runs code as uid/gid 65534, with json imported while still allowed to."""
    return run_python("import json, os, orvane_core\nos.setgid(65534); os.setuid(65534)\n" + textwrap.dedent(code),
                      check=check)


@pytest.fixture
def checkpoint(public_dir):
    """A checkpoint with a layer from memory and one through a temporary
    file (cap 10000), in a directory anyone can use."""
    small, big = pattern_bytes(5000), pattern_bytes(40000, 241)
    raw, head = safetensors([("small", small), ("big", big)])
    path = public_dir / "m.safetensors"
    path.write_bytes(raw)
    return str(path), [sha(head), sha(small), sha(big)]


def stage_both(path, objects):
    return [
        orvane_core.stage_safetensors(path, objects, 10000),
        orvane_core.stage_cdc(path, objects, *SIZES),
    ]


# ---------------------------------------------------------------- damaged objects


@pytest.mark.parametrize("damage", ["truncate", "extend", "empty"])
def test_damaged_object_is_published_over(tmp_path, checkpoint, damage):
    path, ids = checkpoint
    objects = str(tmp_path / "objects")
    first = stage_both(path, objects)
    every_id = {p["hash"] for r in first for p in r["parts"]}
    for digest in every_id:
        with open(obj(objects, digest), "r+b") as f:  # root may write the read-only file
            if damage == "truncate":
                f.truncate(os.path.getsize(obj(objects, digest)) // 2)
            elif damage == "extend":
                f.seek(0, 2)
                f.write(b"tail")
            else:
                f.truncate(0)
    again = stage_both(path, objects)
    seen = set()  # each damaged object is replaced once, by its first part
    for before, after in zip(first, again):
        assert after["whole_hash"] == before["whole_hash"]
        assert [p["hash"] for p in after["parts"]] == [p["hash"] for p in before["parts"]]
        for p in after["parts"]:
            assert p["written"] == (p["hash"] not in seen), p
            seen.add(p["hash"])
        assert after["bytes_written"] == sum(p["size"] for p in after["parts"] if p["written"])
    assert seen == every_id
    assert store_ids(objects) == every_id


def test_directory_at_an_object_path_still_counts_as_present(tmp_path, checkpoint):
    path, ids = checkpoint
    objects = str(tmp_path / "objects")
    for digest in ids:
        os.makedirs(obj(objects, digest))
    result = orvane_core.stage_safetensors(path, objects, 10000)
    assert [p["written"] for p in result["parts"]] == [False, False, False]
    assert all(os.path.isdir(obj(objects, d)) for d in ids)


@pytest.mark.parametrize("size", ["right", "wrong"])
def test_link_at_an_object_path_counts_as_present_and_its_target_is_never_touched(tmp_path, checkpoint, size):
    path, _ = checkpoint
    every_id = {p["hash"] for r in stage_both(path, str(tmp_path / "scratch")) for p in r["parts"]}
    objects = str(tmp_path / "objects")
    outside = tmp_path / "outside"
    outside.mkdir()
    old = 1_000_000_000 * 10**9
    for digest in every_id:
        target = outside / digest
        if size == "right":
            shutil.copyfile(obj(str(tmp_path / "scratch"), digest), target)
        else:
            target.write_bytes(b"x")
        os.utime(target, ns=(old, old))
        os.makedirs(os.path.dirname(obj(objects, digest)), exist_ok=True)
        os.symlink(target, obj(objects, digest))
        os.utime(obj(objects, digest), ns=(old, old), follow_symlinks=False)
    # A link is never looked through: even one to a file of the wrong size
    # counts as present, and is neither published over nor followed.
    for result in stage_both(path, objects):
        assert [p["written"] for p in result["parts"]] == [False] * len(result["parts"])
        assert result["bytes_written"] == 0
    for digest in every_id:
        assert os.readlink(obj(objects, digest)) == str(outside / digest)
        assert os.stat(outside / digest).st_mtime_ns == old
        assert os.lstat(obj(objects, digest)).st_mtime_ns > old  # the link itself is freshened


# ---------------------------------------------------------------- read-only objects


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_objects_are_read_only_and_directories_are_not(public_dir, checkpoint, umask):
    path, ids = checkpoint
    objects = str(public_dir / "objects")
    code = f"""
        import os, orvane_core
        os.umask({umask})
        orvane_core.stage_safetensors({path!r}, {objects!r}, 10000)
        orvane_core.stage_cdc({path!r}, {objects!r}, *{SIZES!r})
    """
    run_python(code)
    modes = {}
    for directory, dirs, names in os.walk(objects):
        for d in dirs:
            modes[os.path.join(directory, d)] = (stat.S_IMODE(os.stat(os.path.join(directory, d)).st_mode), 0o777)
        for n in names:
            modes[os.path.join(directory, n)] = (stat.S_IMODE(os.stat(os.path.join(directory, n)).st_mode), 0o444)
    assert len(modes) > 3
    for entry, (mode, full) in modes.items():
        assert mode == full & ~umask, (entry, oct(mode))


def test_unprivileged_caller_publishes_over_a_damaged_read_only_object(public_dir, checkpoint):
    path, ids = checkpoint
    objects = public_dir / "objects"
    orvane_core.stage_safetensors(path, str(objects), 10000)  # root's objects, read-only
    os.chmod(objects, 0o777)
    for digest in ids:
        os.chmod(os.path.dirname(obj(str(objects), digest)), 0o777)
        os.truncate(obj(str(objects), digest), 1)
    code = f"""
        r = orvane_core.stage_safetensors({path!r}, {str(objects)!r}, 10000)
        print(json.dumps([p["written"] for p in r["parts"]]))
        with open({obj(str(objects), ids[1])!r}, "r+b") as f:  # the owner cannot write it either
            pass
    """
    proc = run_as_nobody(code, check=False)
    assert json.loads(proc.stdout) == [True, True, True]
    assert "PermissionError" in proc.stderr
    assert store_ids(str(objects)) == set(ids)
    assert {os.stat(obj(str(objects), d)).st_uid for d in ids} == {65534}


# ---------------------------------------------------------------- failures name their cause


@pytest.fixture
def mount_point(tmp_path):
    """mount(options, source=None) mounts at a fresh directory; unmounted afterwards."""
    mounted = []

    def _mount(args):
        target = tmp_path / f"mnt{len(mounted)}"
        target.mkdir()
        proc = subprocess.run(["mount", *args, str(target)], capture_output=True, text=True)
        if proc.returncode != 0:
            pytest.skip(f"mount not permitted here: {proc.stderr.strip()}")
        mounted.append(target)
        return target

    yield _mount
    for target in reversed(mounted):
        subprocess.run(["umount", str(target)], check=True)


def test_full_disk_names_its_cause(tmp_path, mount_point):
    store = mount_point(["-t", "tmpfs", "-o", "size=256k", "tmpfs"])
    data = os.urandom(600_000)
    plain = tmp_path / "plain.bin"
    plain.write_bytes(data)
    with pytest.raises(RuntimeError) as err:
        orvane_core.stage_cdc(str(plain), str(store / "a"), *SIZES)
    chunk_ids = [c["hash"] for c in orvane_core.chunk_and_hash_file(str(plain), *SIZES)]
    failed = re.fullmatch(r"Failed writing object ([0-9a-f]{64}): No space left on device", str(err.value))
    assert failed and failed.group(1) in chunk_ids, str(err.value)
    store_ids(str(store / "a"))
    shutil.rmtree(store / "a")

    raw, _ = safetensors([("w", data)])
    model = tmp_path / "m.safetensors"
    model.write_bytes(raw)
    with pytest.raises(RuntimeError) as err:
        orvane_core.stage_safetensors(str(model), str(store / "b"), 1000)
    assert str(err.value) == f"Failed writing temp staging file for layer 'w' in {model}: No space left on device"
    assert not any(n.startswith(".stage-tmp.") for n in os.listdir(store / "b"))


def test_read_only_mount_names_its_cause_only_for_missing_objects(tmp_path, checkpoint, mount_point):
    path, ids = checkpoint
    source = tmp_path / "store"
    objects = str(source / "objects")
    stage_both(path, objects)
    view = mount_point(["--bind", str(source)])
    subprocess.run(["mount", "-o", "remount,bind,ro", str(view)], check=True)
    ro_objects = str(view / "objects")

    # Every object there: re-staging succeeds without writing anything.
    again = stage_both(path, ro_objects)
    assert all(not p["written"] for r in again for p in r["parts"])

    os.remove(obj(objects, ids[2]))  # the layer that goes through a temporary file
    with pytest.raises(RuntimeError) as err:
        orvane_core.stage_safetensors(path, ro_objects, 10000)
    assert re.fullmatch(re.escape(f"Cannot open temp staging file: {ro_objects}/.stage-tmp.") +
                        r"\d+\.\d+: Read-only file system", str(err.value)), str(err.value)
    os.remove(obj(objects, ids[1]))  # a layer published from memory
    with pytest.raises(RuntimeError) as err:
        orvane_core.stage_safetensors(path, ro_objects)
    shard = os.path.dirname(obj(ro_objects, ids[1]))
    assert re.fullmatch(re.escape(f"Cannot open temp object for write: {shard}/rest.tmp.") +
                        r"\d+(\.\d+)?: Read-only file system", str(err.value)), str(err.value)


# ---------------------------------------------------------------- read-only store


def test_read_only_store_restages_when_every_object_is_there(public_dir, checkpoint):
    path, ids = checkpoint
    objects = str(public_dir / "objects")
    first = stage_both(path, objects)  # root's store: uid 65534 can write nothing in it
    # Nor change a time in it: the objects count as present all the same.
    old = 1_000_000_000 * 10**9
    for digest in ids:
        os.utime(obj(objects, digest), ns=(old, old))
    code = f"""
        out = []
        for cap in (0, 10000):
            try:
                r = orvane_core.stage_safetensors({path!r}, {objects!r}, cap)
                out.append([r["whole_hash"], r["bytes_written"], [(p["hash"], p["written"]) for p in r["parts"]]])
            except RuntimeError as e:
                out.append(str(e))
        print(json.dumps(out))
    """
    for run in json.loads(run_as_nobody(code).stdout):
        assert run == [first[0]["whole_hash"], 0, [[p["hash"], False] for p in first[0]["parts"]]]
    assert all(os.stat(obj(objects, digest)).st_mtime_ns == old for digest in ids)

    os.remove(obj(objects, ids[2]))
    out = json.loads(run_as_nobody(code).stdout)
    for message in out:
        assert re.fullmatch(re.escape(f"Cannot open temp staging file: {objects}/.stage-tmp.") +
                            r"\d+\.\d+: Permission denied", message), message
    assert not os.path.exists(obj(objects, ids[2]))
    assert not [n for n in os.listdir(objects) if n.startswith(".")]


@pytest.mark.parametrize("call", ["stage_cdc", "stage_safetensors"])
def test_read_only_store_of_many_objects_restages_untouched(public_dir, call):
    path, args, _ = many_parts_file(public_dir, call)
    objects = str(public_dir / "objects")
    first = getattr(orvane_core, call)(path, objects, *args)  # root's store
    every_id = {p["hash"] for p in first["parts"]}
    assert len(every_id) > 250  # freshened again at the end on the worker pool
    old = 1_000_000_000 * 10**9
    for digest in every_id:
        os.utime(obj(objects, digest), ns=(old, old))
    code = f"""
        r = orvane_core.{call}({path!r}, {objects!r}, *{args!r})
        print(json.dumps([r["bytes_written"], [p["hash"] for p in r["parts"] if p["written"]]]))
    """
    assert json.loads(run_as_nobody(code).stdout) == [0, []]
    assert all(os.stat(obj(objects, digest)).st_mtime_ns == old for digest in every_id)


# ---------------------------------------------------------------- a concurrent cleaner

# Each stager runs until `wanted` of its calls saw the cleaner remove a shard
# directory while they ran (the cleaner counts its removals in a file); a
# cleaner that never gets to remove one ends it after many more calls.
RACED = r"""
import os, struct, sys
counter = os.open(sys.argv[4], os.O_RDONLY)
wanted = int(sys.argv[5])
def removals():
    return struct.unpack("<Q", os.pread(counter, 8, 0))[0]
def raced_enough(calls, raced):
    return raced >= wanted or calls >= 50 * wanted
"""

STAGER = RACED + r"""
import hashlib, json, random
import orvane_core
objects, work, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
calls = raced = failures = wrong = 0
errors = []
while not raced_enough(calls, raced):
    data = rng.randbytes(rng.randrange(20_000, 200_000))
    path = os.path.join(work, f"f{seed}.bin")
    if calls % 2:
        text = json.dumps({f"w{seed}.{calls}": {"dtype": "U8", "shape": [len(data)],
                                                   "data_offsets": [0, len(data)]}}).encode()
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)) + text + data)
        stage = lambda: orvane_core.stage_safetensors(path, objects, 1000)
    else:
        with open(path, "wb") as f:
            f.write(data)
        stage = lambda: orvane_core.stage_cdc(path, objects, 64, 256, 1024)
    calls += 1
    before = removals()
    try:
        r = stage()
    except RuntimeError as e:
        failures += 1
        errors.append(str(e))
        continue
    finally:
        raced += removals() > before
    with open(path, "rb") as f:
        raw = f.read()
    ok = r["whole_hash"] == hashlib.sha256(raw).hexdigest()
    for p in r["parts"]:
        target = os.path.join(objects, p["hash"][:2], p["hash"][2:])
        try:
            with open(target, "rb") as f:
                ok = ok and hashlib.sha256(f.read()).hexdigest() == p["hash"] == \
                    hashlib.sha256(raw[p["offset"]:p["offset"] + p["size"]]).hexdigest()
        except OSError:
            ok = False
    wrong += not ok
    # Give the objects back so that their shard directories empty out again.
    for p in r["parts"]:
        if p["written"]:
            try:
                os.remove(os.path.join(objects, p["hash"][:2], p["hash"][2:]))
            except FileNotFoundError:
                pass
print(json.dumps({"calls": calls, "raced": raced, "failures": failures, "wrong": wrong, "errors": errors[:5]}))
"""

# Counts its removals in the file `counter`, until the file `stop` is there.
CLEANING = r"""
import os, struct, sys
objects, counter, stop = sys.argv[1], os.open(sys.argv[2], os.O_WRONLY), sys.argv[3]
removed = 0
def count():
    global removed
    removed += 1
    os.pwrite(counter, struct.pack("<Q", removed), 0)
"""

CLEANER = CLEANING + r"""
while not os.path.exists(stop):
    try:
        names = os.listdir(objects)
    except FileNotFoundError:
        continue
    for name in names:
        if len(name) == 2:
            try:
                os.rmdir(os.path.join(objects, name))
                count()
            except OSError:
                pass
print(removed)
"""


# Stages a fresh 6 MiB file over and over: large enough for the staging
# pipeline, in chunks small enough to fill many shard directories.
CDC_STAGER = RACED + r"""
import json, random
import orvane_core
objects, work, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
path = os.path.join(work, f"c{seed}.bin")
calls = raced = failures = collected = 0
errors = []
while not raced_enough(calls, raced):
    with open(path, "wb") as f:
        f.write(rng.randbytes(6 << 20))
    calls += 1
    before = removals()
    try:
        orvane_core.stage_cdc(path, objects, 16384, 65536, 262144)
    except FileNotFoundError as e:
        # A collector that spares no age took an object the call had met:
        # the call says so at its very end, its directories flushed.
        if str(e).startswith("Object removed during staging: "):
            collected += 1
        else:
            failures += 1
            errors.append(str(e))
    except RuntimeError as e:
        failures += 1
        errors.append(str(e))
    raced += removals() > before
print(json.dumps({"calls": calls, "raced": raced, "failures": failures, "collected": collected, "wrong": 0,
                  "errors": errors[:5]}))
"""

# A store's garbage collector at its most eager: every object, then every
# shard directory it has emptied.
COLLECTOR = CLEANING + r"""
while not os.path.exists(stop):
    for name in os.listdir(objects):
        shard = os.path.join(objects, name)
        if len(name) != 2:
            continue
        try:
            entries = os.listdir(shard)
        except OSError:
            continue
        for entry in entries:
            if not entry.startswith("rest.tmp."):
                try:
                    os.remove(os.path.join(shard, entry))
                except OSError:
                    pass
        try:
            os.rmdir(shard)
            count()
        except OSError:
            pass
print(removed)
"""


def cleaner_race(root, raced, stagers=3, stager=STAGER, cleaner=CLEANER):
    """Stagers publish and give back objects while a cleaner removes every
    empty shard directory, until `raced` calls of each stager saw it remove
    one. Returns the totals; "raced" is the fewest of one stager."""
    objects = os.path.join(root, "objects")
    os.makedirs(objects, exist_ok=True)
    counter, stop = os.path.join(root, "removals"), os.path.join(root, "stop")
    with open(counter, "wb") as f:
        f.write(bytes(8))
    cleaner = subprocess.Popen([sys.executable, "-c", cleaner, objects, counter, stop], stdout=subprocess.PIPE,
                               text=True)
    try:
        procs = [subprocess.Popen([sys.executable, "-c", stager, objects, root, str(i), counter, str(raced)],
                                  stdout=subprocess.PIPE, text=True) for i in range(stagers)]
        totals = {"calls": 0, "raced": raced, "failures": 0, "collected": 0, "wrong": 0, "errors": []}
        for p in procs:
            out, _ = p.communicate(timeout=600)
            assert p.returncode == 0
            for key, value in json.loads(out).items():
                totals[key] = min(totals[key], value) if key == "raced" else totals[key] + value
    finally:
        open(stop, "w").close()
        out, _ = cleaner.communicate(timeout=60)
    totals["shard_directories_removed"] = int(out)
    store_ids(objects)
    return totals


def test_a_cleaner_removing_empty_shard_directories_fails_no_call(tmp_path):
    # In RAM when possible: the flush before each rename is then free, and
    # the stagers publish far more often.
    root = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else str(tmp_path)
    try:
        totals = cleaner_race(root, raced=100)
    finally:
        if root != str(tmp_path):
            shutil.rmtree(root)
    assert totals["raced"] == 100 and totals["shard_directories_removed"] > 0, totals
    assert (totals["failures"], totals["wrong"]) == (0, 0), totals


def test_a_collector_removing_objects_and_their_shard_directories_fails_no_call_before_its_end(tmp_path):
    # A shard directory may be gone when the call flushes it at its end: it
    # then holds nothing to make durable. Every object left is right
    # (cleaner_race checks the store). The one failure allowed is the call's
    # last word on an object the collector took, which comes only after the
    # flush.
    root = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else str(tmp_path)
    try:
        totals = cleaner_race(root, raced=30, stagers=2, stager=CDC_STAGER, cleaner=COLLECTOR)
    finally:
        if root != str(tmp_path):
            shutil.rmtree(root)
    assert totals["raced"] == 30 and totals["shard_directories_removed"] > 0, totals
    assert totals["failures"] == 0, totals


if __name__ == "__main__":
    # The long run: python tests/python/test_object_store.py RACED_CALLS [ROOT]
    with tempfile.TemporaryDirectory(dir=sys.argv[2] if len(sys.argv) > 2 else None) as root:
        print(json.dumps(cleaner_race(root, int(sys.argv[1]))))

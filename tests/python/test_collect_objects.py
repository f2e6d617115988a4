"""collect_objects: removing what nothing needs, never what a staging has
just reported, whatever runs at the same time."""
import errno
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import orvane_core
from conftest import (MARKER_PREFIX, MIB, TEMP_PREFIXES, kill_collector_after_its_aside, live_remover,
                      many_parts_file, obj, one_old_object, random_bytes, run_unprivileged, set_aside, store_ids)

DAY = 86400
COUNTS = ("kept", "removed", "removed_bytes", "young")


def age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


@pytest.fixture
def store(tmp_path):
    """A store of 40 objects, all two days old, and their ids and sizes."""
    objects = str(tmp_path / "objects")
    sizes = {}
    for i in range(40):
        data = random_bytes(1000 + 37 * i, i)
        path = tmp_path / f"in{i}.bin"
        path.write_bytes(data)
        [part] = orvane_core.stage_cdc(str(path), objects, 1 << 20, 2 << 20, 4 << 20)["parts"]
        sizes[part["hash"]] = len(data)
    for digest in sizes:
        age(obj(objects, digest), 2 * DAY)
    return objects, sizes


def snapshot(root):
    return {os.path.relpath(os.path.join(d, n), root): os.lstat(os.path.join(d, n)).st_mtime_ns
            for d, dirs, names in os.walk(root) for n in dirs + names}


def test_kept_young_and_removed(store):
    objects, sizes = store
    ids = sorted(sizes)
    keep, young = ids[:10], ids[10:15]
    for digest in young:
        age(obj(objects, digest), 60)
    result = orvane_core.collect_objects(objects, keep)
    removed = ids[15:]
    assert result == {"kept": 10, "removed": len(removed), "removed_bytes": sum(sizes[d] for d in removed),
                      "young": 5}
    assert store_ids(objects) == set(keep + young)
    # Shard directories stay, even the ones emptied.
    assert {d[:2] for d in ids} <= set(os.listdir(objects))


@pytest.mark.parametrize("min_age, removed", [(0, 40), (59, 40), (3600, 20), (3 * DAY, 0)])
def test_age_threshold(store, min_age, removed):
    objects, sizes = store
    for digest in sorted(sizes)[:20]:
        age(obj(objects, digest), 60)
    result = orvane_core.collect_objects(objects, [], min_age_seconds=min_age)
    assert result["removed"] == removed and result["young"] == 40 - removed


@pytest.mark.parametrize("min_age", [2**57, 2**62, 2**63, 2**64 - 1])
def test_an_age_beyond_the_clock_leaves_everything(store, min_age):
    objects, sizes = store
    fresh = sorted(sizes)[:5]
    for digest in fresh:
        os.utime(obj(objects, digest))
    result = orvane_core.collect_objects(objects, [], min_age_seconds=min_age)
    assert result == {"kept": 0, "removed": 0, "removed_bytes": 0, "young": 40}
    assert store_ids(objects) == set(sizes)


def test_dry_run_counts_and_changes_nothing(store):
    objects, sizes = store
    keep = sorted(sizes)[:5]
    before = snapshot(objects)
    dry = orvane_core.collect_objects(objects, keep, dry_run=True)
    assert snapshot(objects) == before
    assert dry == orvane_core.collect_objects(objects, keep)


def test_only_objects_are_removed(store):
    objects, sizes = store
    shard = os.path.join(objects, sorted(sizes)[0][:2])
    others = {
        "README": b"x",  # foreign, in the root
        os.path.join(shard[-2:], "x"): b"x",  # foreign, in a shard
        ".stage-tmp.1.0": b"partial",  # temporary files
        ".chunk-tmp.2.3": b"partial",
        os.path.join(shard[-2:], "rest.tmp.4"): b"partial",
    }
    for name, data in others.items():
        with open(os.path.join(objects, name), "wb") as f:
            f.write(data)
        age(os.path.join(objects, name), 2 * DAY)
    # Entries named like objects that are not objects: verify_objects' damage.
    named = ["ff" + "0" * 62, "fe" + "1" * 62]
    os.makedirs(os.path.join(objects, "ff", "0" * 62))
    os.makedirs(os.path.join(objects, "fe"), exist_ok=True)
    os.symlink(obj(objects, sorted(sizes)[0]), obj(objects, named[1]))
    age(obj(objects, named[1]), 2 * DAY)
    result = orvane_core.collect_objects(objects, [])
    assert result["removed"] == len(sizes)
    left = {os.path.relpath(os.path.join(d, n), objects) for d, _, names in os.walk(objects) for n in names}
    assert left == set(others) | {os.path.join("fe", "1" * 62)}
    assert os.path.isdir(os.path.join(objects, "ff", "0" * 62))


BAD_KEEPS = [
    (["abc"], ValueError, "Object id in keep is not 64 lowercase hexadecimal digits: 'abc'"),
    (["AB" * 32], ValueError, "Object id in keep is not"),
    (["../" * 21 + "x"], ValueError, "Object id in keep is not"),
    ([b"ab" * 32], TypeError, "an id in keep is not a str"),
    ([7], TypeError, "an id in keep is not a str"),
    (7, TypeError, "not iterable"),
    (["\udcff" * 64], ValueError, "Object id in keep is not 64 lowercase hexadecimal digits: '" + r"\\udcff" * 64 + "'$"),
    ("ab" * 32, TypeError, "^keep must be an iterable of ids, not str$"),
    (b"ab" * 32, TypeError, "^keep must be an iterable of ids, not bytes$"),
    (bytearray(b"ab" * 32), TypeError, "^keep must be an iterable of ids, not bytearray$"),
]


@pytest.mark.parametrize("keep,error,message", BAD_KEEPS, ids=["short", "upper", "path", "bytes", "int", "not iterable",
                                                               "lone surrogates", "one id as str", "one id as bytes",
                                                               "one id as bytearray"])
def test_bad_ids_are_refused_before_anything_is_removed(store, keep, error, message):
    objects, sizes = store
    before = snapshot(objects)
    with pytest.raises(error, match=message):
        orvane_core.collect_objects(objects, sorted(sizes)[:3] + keep if isinstance(keep, list) else keep)
    assert snapshot(objects) == before


def test_keep_as_any_iterable_with_repeats(store):
    objects, sizes = store
    keep = sorted(sizes)[:8]
    result = orvane_core.collect_objects(objects, (d for d in keep + keep))
    assert result["kept"] == 8 and store_ids(objects) == set(keep)


def test_missing_or_unusable_objects_dir(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(orvane_core.OrvaneFileNotFoundError,
                       match=f"^Cannot open objects directory: {missing}: No such file or directory$"):
        orvane_core.collect_objects(str(missing), [])
    blocker = tmp_path / "file"
    blocker.write_bytes(b"x")
    with pytest.raises(RuntimeError, match=f"^Cannot open objects directory: {blocker}: Not a directory$"):
        orvane_core.collect_objects(str(blocker), [])


def old_object_in(shared_dir, text):
    """A store in shared_dir of one two-day-old object holding `text`."""
    objects = os.path.join(shared_dir, "objects")
    path = os.path.join(shared_dir, "in.bin")
    with open(path, "wb") as f:
        f.write(text)
    [part] = orvane_core.stage_cdc(path, objects)["parts"]
    age(obj(objects, part["hash"]), 2 * DAY)
    return objects, part


def test_an_object_that_cannot_be_removed_names_it(shared_dir):
    objects, part = old_object_in(shared_dir, b"locked away")
    os.chmod(objects, 0o777)
    out = run_unprivileged(f"""
        try:
            orvane_core.collect_objects({objects!r}, [])
        except PermissionError as e:
            print(e)
    """).stdout.strip()
    assert out == f"Cannot remove object: {obj(objects, part['hash'])}: Permission denied"
    assert os.path.exists(obj(objects, part["hash"]))


def test_a_store_root_that_takes_no_marker_fails_before_anything_is_set_aside(shared_dir):
    objects, part = old_object_in(shared_dir, b"no marker here")
    os.chmod(os.path.dirname(obj(objects, part["hash"])), 0o777)  # the shard is open to all, the root is not
    out = run_unprivileged(f"""
        try:
            orvane_core.collect_objects({objects!r}, [])
        except PermissionError as e:
            print(e)
    """).stdout.strip()
    assert re.fullmatch(f"Cannot create remover marker: {re.escape(objects)}/\\.collect-tmp\\.[0-9a-f]{{16}}: "
                        "Permission denied", out), out
    assert os.listdir(os.path.dirname(obj(objects, part["hash"]))) == [part["hash"][2:]]


def test_progress_and_stop(store):
    objects, sizes = store
    seen = []
    orvane_core.collect_objects(objects, sorted(sizes), progress=lambda done, total: seen.append((done, total)))
    total = sum(sizes.values())
    assert seen[-1] == (total, total)
    assert all(t == 0 for _, t in seen[:-1])

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    # Many old objects: the call checks by the clock while it removes them,
    # and stops between two.
    many = os.path.join(os.path.dirname(objects), "many")
    for i in range(20000):
        name = f"{i:064x}"
        os.makedirs(os.path.join(many, name[:2]), exist_ok=True)
        open(os.path.join(many, name[:2], name[2:]), "wb").close()
        age(os.path.join(many, name[:2], name[2:]), 2 * DAY)
    with pytest.raises(Stop):
        orvane_core.collect_objects(many, [], progress=stop)
    left = [n for _, _, names in os.walk(many) for n in names]
    assert 0 < len(left) < 20000 and not [n for n in left if n.startswith(TEMP_PREFIXES)]


def test_releases_the_interpreter_lock(store):
    objects, sizes = store
    from conftest import steps_of_another_thread
    during, result = steps_of_another_thread(lambda: orvane_core.collect_objects(objects, [], dry_run=True))
    assert result["removed"] == 40


# ---------------------------------------------------------------- the promise counts from the call's end

HOUR = 3600


@pytest.fixture(params=["stage_cdc", "stage_safetensors"])
def long_restaging(request, tmp_path):
    """A staging into a store that has every object already (all two days
    old), whose parts all come early, before 512 MiB of zeros that keep it
    busy: (objects, stage(progress), the ids of the early parts in file order,
    every id)."""
    path, args, head = many_parts_file(tmp_path, request.param, tail=512 * MIB)
    objects = str(tmp_path / "objects")

    def stage(progress=None):
        return getattr(orvane_core, request.param)(path, objects, *args, progress=progress)

    parts = stage()["parts"]
    early = list(dict.fromkeys(p["hash"] for p in parts if p["offset"] + p["size"] <= head))
    every = {p["hash"] for p in parts}
    assert len(early) > 250 and len(every - set(early)) <= 3
    for digest in every:
        age(obj(objects, digest), 2 * DAY)
    return objects, stage, early, every


def once_met(objects, early, act):
    """A progress callable that, inside the call, once the staging has met
    every early object (and so freshened it), calls act() once."""
    acted = []

    def progress(done, total):
        if not acted and done < total and \
                all(os.stat(obj(objects, d)).st_mtime > time.time() - DAY for d in early):
            act()
            acted.append(done)

    return progress, acted


@pytest.mark.slow
def test_objects_met_early_are_freshened_again_at_the_end(long_restaging):
    objects, stage, early, every = long_restaging
    progress, acted = once_met(objects, early, lambda: [age(obj(objects, d), HOUR) for d in early])
    result = stage(progress)
    assert acted
    assert {p["hash"] for p in result["parts"]} == every
    assert all(os.stat(obj(objects, d)).st_mtime > time.time() - HOUR / 2 for d in every)
    # Younger than the hour, older than the call: it takes none of them.
    counts = orvane_core.collect_objects(objects, [], min_age_seconds=HOUR // 2)
    assert (counts["removed"], counts["young"]) == (0, len(every))


def remove_two(objects, early):
    """Removes an early object and a later one of a smaller id; the first in
    file order is the one named."""
    first, later = next((a, b) for i, a in enumerate(early) for b in early[i + 1:] if b < a)
    return [first, later], first


def replace_shard(objects, early, every, by):
    """Replaces the shard directory of early objects only by `by` (a file, or
    a link to itself); the first of them in file order is the one named."""
    first = next(d for d in early if not any(o[:2] == d[:2] for o in every - set(early)))
    shard = os.path.join(objects, first[:2])
    os.rename(shard, shard + ".aside")
    if by == "file":
        with open(shard, "wb") as f:
            f.write(b"x")
    else:
        os.symlink(first[:2], shard)
    return first


@pytest.mark.slow
@pytest.mark.parametrize("damage", ["objects removed", "shard replaced by a file", "shard replaced by a looping link"])
def test_an_object_gone_before_the_end_fails_the_call(long_restaging, damage):
    objects, stage, early, every = long_restaging
    named = []

    def act():
        if damage == "objects removed":
            removed, first = remove_two(objects, early)
            for digest in removed:
                os.remove(obj(objects, digest))
        else:
            first = replace_shard(objects, early, every, "file" if damage.endswith("file") else "link")
        named.append(first)

    progress, acted = once_met(objects, early, act)
    with pytest.raises(RuntimeError) as err:
        stage(progress)
    assert acted
    [first] = named
    path = obj(objects, first)
    if damage == "shard replaced by a looping link":
        # Neither gone nor freshened: the call cannot promise it either.
        assert type(err.value).__name__ == "OrvaneOSError" and err.value.errno == errno.ELOOP
        assert str(err.value) == f"Cannot freshen object {first} at {path}: Too many levels of symbolic links"
    else:
        assert type(err.value).__name__ == "OrvaneFileNotFoundError" and err.value.errno == errno.ENOENT
        assert str(err.value) == f"Object removed during staging: {first} at {path}"
    assert err.value.filename == path


# ---------------------------------------------------------------- the promise, raced

# Stages small files from a fixed set at random, again and again: most of
# their objects are there already, some just old enough for the collector.
# Every object a call reports must be there when it returns, and again on a
# look just before MIN_AGE has passed since; a look that ends later proves
# nothing and does not count. A call that took longer than MIN_AGE may
# instead fail at its end, naming an object the collector took while it ran
# (outlived); the file system's coarse clock may make an object look some
# milliseconds older than it is. A stager goes on until it has made `checks`
# looks of each kind and `raced` calls during which the collector removed
# objects (it counts its removals in a file); one whose collector never
# removes any ends after many more calls.
RACING_STAGER = r"""
import json, os, random, struct, sys, time
import orvane_core
objects, work, seed, min_age = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
counter, checks_wanted, raced_wanted = os.open(sys.argv[5], os.O_RDONLY), int(sys.argv[6]), int(sys.argv[7])
rng = random.Random(seed)
files = sorted(os.listdir(work))
calls = raced = checks = late_checks = missing = late_missing = failures = outlived = 0
errors = []
pending = []  # (due, returned, ids) of calls whose objects must still be there
def removals():
    return struct.unpack("<Q", os.pread(counter, 8, 0))[0]
def look(ids, returned):  # how many are gone; None when it ended too late to tell
    gone = sum(not os.path.exists(os.path.join(objects, i[:2], i[2:])) for i in ids)
    return gone if time.monotonic() < returned + min_age - 0.05 else None
while (checks < checks_wanted or late_checks < checks_wanted or raced < raced_wanted) and \
        calls < 100 * (checks_wanted + raced_wanted):
    now = time.monotonic()
    for due, returned, ids in [p for p in pending if p[0] <= now]:
        gone = look(ids, returned)
        if gone is not None:
            late_missing += gone
            late_checks += len(ids)
    pending = [p for p in pending if p[0] > now]
    path = os.path.join(work, rng.choice(files))
    calls += 1
    before = removals()
    started = time.monotonic()
    try:
        result = orvane_core.stage_cdc(path, objects, 4096, 8192, 16384)
    except RuntimeError as e:
        if isinstance(e, FileNotFoundError) and str(e).startswith("Object removed during staging: ") and \
                time.monotonic() - started > min_age - 0.05:
            outlived += 1
        else:
            failures += 1
            errors.append(str(e))
        continue
    finally:
        raced += removals() > before
    returned = time.monotonic()
    ids = sorted({p["hash"] for p in result["parts"]})
    gone = look(ids, returned)
    if gone is not None:
        missing += gone
        checks += len(ids)
    pending.append((returned + min_age * 0.8, returned, ids))
print(json.dumps({"calls": calls, "raced": raced, "checks": checks, "late_checks": late_checks, "missing": missing,
                  "late_missing": late_missing, "failures": failures, "outlived": outlived, "errors": errors[:5]}))
"""

# Counts its removals in the file `counter` until the file `stop` is there.
RACING_COLLECTOR = r"""
import json, os, struct, sys
import orvane_core
objects, min_age, counter, stop = sys.argv[1], int(sys.argv[2]), os.open(sys.argv[3], os.O_WRONLY), sys.argv[4]
totals = {"runs": 0, "removed": 0, "young": 0}
while not os.path.exists(stop):
    r = orvane_core.collect_objects(objects, [], min_age_seconds=min_age)
    totals["runs"] += 1
    totals["removed"] += r["removed"]
    totals["young"] += r["young"]
    if r["removed"]:
        os.pwrite(counter, struct.pack("<Q", totals["removed"]), 0)
print(json.dumps(totals))
"""


def collector_race(root, checks, raced, stagers=2, files=2000, min_age=1):
    """Stagers restage a set of small files while a collector removes every
    object older than `min_age`, until each stager has made `checks` looks of
    each kind and `raced` calls while the collector removed objects; returns
    the totals, "raced" and the two counts of looks the fewest of a stager."""
    objects = os.path.join(root, "objects")
    work = os.path.join(root, "files")
    os.makedirs(work)
    os.makedirs(objects)  # a missing store is an error to the collector
    rng = random.Random(1)
    for i in range(files):
        with open(os.path.join(work, f"f{i}.bin"), "wb") as f:
            f.write(rng.randbytes(rng.randrange(20_000, 120_000)))
    counter, stop = os.path.join(root, "removals"), os.path.join(root, "stop")
    with open(counter, "wb") as f:
        f.write(bytes(8))
    collector = subprocess.Popen([sys.executable, "-c", RACING_COLLECTOR, objects, str(min_age), counter, stop],
                                 stdout=subprocess.PIPE, text=True)
    try:
        procs = [subprocess.Popen([sys.executable, "-c", RACING_STAGER, objects, work, str(i), str(min_age), counter,
                                   str(checks), str(raced)], stdout=subprocess.PIPE, text=True)
                 for i in range(stagers)]
        each = []
        for p in procs:
            out, _ = p.communicate(timeout=900)
            assert p.returncode == 0
            each.append(json.loads(out))
    finally:
        open(stop, "w").close()
        out, _ = collector.communicate(timeout=120)
    assert collector.returncode == 0
    fewest = ("raced", "checks", "late_checks")
    totals = {key: (min if key in fewest else sum)(e[key] for e in each) for key in each[0] if key != "errors"}
    totals["errors"] = [text for e in each for text in e["errors"]]
    totals["collector"] = json.loads(out)
    store_ids(objects)  # every object left is right, no temporary file left
    return totals


@pytest.mark.slow
def test_objects_a_staging_reports_outlive_a_racing_collector(tmp_path):
    root = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else str(tmp_path)
    try:
        totals = collector_race(root, checks=25_000, raced=1000)
    finally:
        if root != str(tmp_path):
            shutil.rmtree(root)
    assert min(totals["checks"], totals["late_checks"]) >= 25_000 and totals["raced"] >= 1000, totals
    assert totals["collector"]["removed"] > 0, totals
    assert (totals["missing"], totals["late_missing"], totals["failures"]) == (0, 0, 0), totals


if __name__ == "__main__":
    # The long run: python tests/python/test_collect_objects.py CHECKS [ROOT]
    with tempfile.TemporaryDirectory(dir=sys.argv[2] if len(sys.argv) > 2 else None) as root:
        print(json.dumps(collector_race(root, int(sys.argv[1]), int(sys.argv[1]) // 25)))


# ------------------------------------------------ what dead collectors leave

TOKEN = "0123456789abcdef"


def test_a_killed_collector_leaves_the_object_aside_and_the_next_one_puts_it_back(tmp_path):
    objects, source, staged, digest = one_old_object(tmp_path, 1)
    aside, token = kill_collector_after_its_aside(objects, digest, tmp_path)
    assert not os.path.exists(obj(objects, digest)) and os.path.isfile(aside)
    assert sorted(os.listdir(objects)) == [MARKER_PREFIX + token, digest[:2]]
    # A staging that had reused it finds it again through the next collector.
    assert orvane_core.collect_objects(objects, [digest]) == {"kept": 1, "removed": 0, "removed_bytes": 0,
                                                               "young": 0}
    # Its marker is the cleaner's, held by nobody now.
    assert os.path.isfile(os.path.join(objects, MARKER_PREFIX + token))
    assert orvane_core.clean_temp_files(objects, 0)["files"] == 1
    assert store_ids(objects) == {digest}
    orvane_core.restore_file(staged["parts"], objects, str(tmp_path / "back.bin"), whole_hash=staged["whole_hash"])
    assert (tmp_path / "back.bin").read_bytes() == source.read_bytes()


@pytest.mark.parametrize("case", ["marker missing", "marker not held", "object there again", "live remover",
                                  "old-style"])
def test_asides_of_dead_collectors_come_back_before_the_shard_is_collected(store, case):
    objects, sizes = store
    digest = sorted(sizes)[0]
    keep = [digest]
    if case == "old-style":  # a process id, no id: a temporary file like any other
        aside = os.path.join(objects, digest[:2], "rest.tmp.aside.4242.0")
        os.rename(obj(objects, digest), aside)
    else:
        aside = set_aside(objects, digest, TOKEN)
    if case == "marker not held":
        open(os.path.join(objects, MARKER_PREFIX + TOKEN), "w").close()
    if case == "object there again":
        with open(aside, "rb") as f, open(obj(objects, digest), "wb") as g:
            g.write(f.read())
    if case == "live remover":
        with live_remover(objects, TOKEN):
            result = orvane_core.collect_objects(objects, keep)
        assert os.path.isfile(aside) and not os.path.exists(obj(objects, digest))
        assert result["kept"] == 0 and result["removed"] == 39
        return
    result = orvane_core.collect_objects(objects, keep)
    if case == "old-style":
        assert os.path.isfile(aside) and result["kept"] == 0
        return
    assert not os.path.exists(aside) and result == {"kept": 1, "removed": 39,
                                                    "removed_bytes": sum(sizes.values()) - sizes[digest], "young": 0}
    assert orvane_core.verify_objects(objects)["objects"] == 1 and store_ids_but_markers(objects) == {digest}


def store_ids_but_markers(objects):
    for name in os.listdir(objects):
        if name.startswith(MARKER_PREFIX):
            os.remove(os.path.join(objects, name))
    return store_ids(objects)


def test_a_dry_run_leaves_asides_alone(store):
    objects, sizes = store
    digest = sorted(sizes)[0]
    aside = set_aside(objects, digest, TOKEN)
    orvane_core.collect_objects(objects, [digest], dry_run=True)
    assert os.path.isfile(aside)


def test_each_call_holds_its_own_marker_only_while_it_runs(store):
    objects, sizes = store
    seen = []

    def look(done, total):
        seen.append(sorted(n for n in os.listdir(objects) if n.startswith(MARKER_PREFIX)))

    orvane_core.collect_objects(objects, [], min_age_seconds=0, dry_run=True, progress=look)
    assert all(markers == [] for markers in seen)  # nothing renamed: no marker
    orvane_core.collect_objects(objects, [])
    assert [n for n in os.listdir(objects) if n.startswith(MARKER_PREFIX)] == []


@pytest.mark.slow
def test_an_object_a_waiting_collector_set_aside_is_freshened_there(long_restaging, tmp_path):
    # A collector on a shared store sets objects aside, then waits before its
    # second look: what a staging met meanwhile is still the store's, and its
    # last freshening reaches it there, so the second look puts it back.
    objects, stage, early, every = long_restaging
    token = "0123456789abcdef"
    set_apart = []

    def act():
        for digest in early[:3]:
            set_apart.append(set_aside(objects, digest, token))
            age(set_apart[-1], 2 * DAY)

    progress, acted = once_met(objects, early, act)
    with live_remover(objects, token):
        result = stage(progress)
        assert acted and {p["hash"] for p in result["parts"]} == every
        assert all(os.stat(p).st_mtime > time.time() - HOUR for p in set_apart)
    os.remove(os.path.join(objects, MARKER_PREFIX + token))  # what a killed remover leaves
    # The remover is gone: the next collection puts them back, young.
    counts = orvane_core.collect_objects(objects, [], min_age_seconds=HOUR)
    assert (counts["removed"], counts["young"]) == (0, len(every))
    assert store_ids(objects) == every

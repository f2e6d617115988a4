"""A store shared by two hosts: one GlusterFS volume (replica 2, two bricks
on loopback) mounted twice, each mount standing for one host."""
import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import orvane_core
from conftest import ASIDE_RE, MARKER_PREFIX, MIB, end_to_end, file_sha, obj, random_bytes, sha, st_bytes, store_ids

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "glusterfs.sh"


@pytest.fixture(scope="module")
def hosts():
    """(mount a, mount b) of one volume; skips where GlusterFS cannot run."""
    # One volume per machine at a time: glusterd listens on a fixed port.
    with open(os.path.join(tempfile.gettempdir(), "orvane-glusterfs.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        work = tempfile.mkdtemp(prefix="orvane-glusterfs.")
        # GlusterFS's own processes run without what a sanitizer run preloads.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        started = subprocess.run([str(SCRIPT), "start", work], capture_output=True, text=True, env=env)
        try:
            if started.returncode == 3:
                pytest.skip(started.stderr.strip())
            assert started.returncode == 0, started.stdout + started.stderr
            yield pathlib.Path(work, "a"), pathlib.Path(work, "b")
        finally:
            stopped = subprocess.run([str(SCRIPT), "stop", work], capture_output=True, text=True, env=env)
            assert stopped.returncode == 0, stopped.stderr
            subprocess.run(["rm", "-rf", work], check=True)


@pytest.fixture
def shared(hosts, request):
    """A fresh store directory on the volume, as each host sees it."""
    name = "t-" + sha(request.node.nodeid.encode())[:12]
    a, b = hosts
    (a / name).mkdir()
    yield a / name, b / name
    subprocess.run(["rm", "-rf", str(a / name)], check=True)


def checkpoint(path, seed, layers=12, size=1 * MIB):
    data = {f"layer{i}": random_bytes(size + i, seed * 100 + i) for i in range(layers)}
    path.write_bytes(st_bytes(end_to_end({k: len(v) for k, v in data.items()}), b"".join(data.values())))
    return path


def test_a_store_lives_through_both_mounts(shared):
    a, b = shared
    source = checkpoint(a / "model.safetensors", 1)
    staged = orvane_core.stage_safetensors(str(source), str(a / "objects"))
    assert staged["bytes_written"] > 0
    # The other host restages without writing, restores and verifies.
    again = orvane_core.stage_safetensors(str(b / "model.safetensors"), str(b / "objects"))
    assert again["bytes_written"] == 0 and again["parts"] == [dict(p, written=False) for p in staged["parts"]]
    restored = orvane_core.restore_file(staged["parts"], str(b / "objects"), str(b / "restored"),
                                        whole_hash=staged["whole_hash"])
    assert restored["whole_hash"] == staged["whole_hash"]
    assert (a / "restored").read_bytes() == source.read_bytes()
    report = orvane_core.verify_objects(str(a / "objects"))
    assert report["damaged"] == [] and report["objects"] == len({p["hash"] for p in staged["parts"]})
    # What a manifest no longer names goes; the rest stays, as either host sees it.
    keep = [p["hash"] for p in staged["parts"][:5]]
    collected = orvane_core.collect_objects(str(b / "objects"), keep, min_age_seconds=0, settle_seconds=2)
    assert collected["kept"] == 5 and store_ids(str(a / "objects")) == set(keep)
    assert orvane_core.clean_temp_files(str(a / "objects"), 0) == {"files": 0, "bytes": 0}


def test_two_stagers_through_the_two_mounts(shared):
    a, b = shared
    sources = [checkpoint(a / f"m{i}.safetensors", 2, layers=8 + i) for i in range(2)]  # overlapping layers
    code = ("import sys, json, orvane_core\n"
            "print(json.dumps([orvane_core.stage_safetensors(p, sys.argv[1]) for p in sys.argv[2:] * 4]))\n")
    children = [subprocess.Popen([sys.executable, "-c", code, str(host / "objects")]
                                 + [str(host / s.name) for s in sources], stdout=subprocess.PIPE, text=True)
                for host in (a, b)]
    results = [c.communicate(timeout=600)[0] for c in children]
    assert all(c.returncode == 0 for c in children)
    reported = {p["hash"] for r in results for staged in json.loads(r) for p in staged["parts"]}
    for host in (a, b):  # every reported object there by its name, and right
        for digest in reported:
            assert file_sha(obj(str(host / "objects"), digest)) == digest
    # A listing through a mount reads one brick, and two clients making one
    # shard directory at once can leave it on one brick until the volume
    # heals: the bricks themselves hold nothing else, and no temporary file.
    held = set()
    for brick in sorted((a.parent.parent / "bricks").iterdir()):
        objects = brick / a.name / "objects"
        for shard in os.listdir(objects):
            for name in os.listdir(objects / shard):
                assert ".tmp." not in name and len(shard) == 2 and len(name) == 62, f"{brick}: {shard}/{name}"
                held.add(shard + name)
    assert held == reported


DAY = 86400


def age(objects, seconds):
    """Sets every object's time `seconds` into the past."""
    when = time.time() - seconds
    for digest in store_ids(str(objects)):
        os.utime(obj(str(objects), digest), (when, when))


def asides(objects):
    return sorted(n for d in os.listdir(objects) if len(d) == 2 for n in os.listdir(os.path.join(objects, d))
                  if ASIDE_RE.fullmatch(n))


def test_the_settle_time_follows_the_file_system(hosts, tmp_path):
    a, b = hosts
    assert orvane_core._settle_seconds(str(tmp_path)) == 0
    if os.path.isdir("/dev/shm"):
        assert orvane_core._settle_seconds("/dev/shm") == 0
    assert orvane_core._settle_seconds(str(a)) == orvane_core._settle_seconds(str(b)) == 60


@pytest.mark.parametrize("settle", [-1, float("nan"), float("inf"), 1e10])
def test_settle_seconds_out_of_range_are_refused(tmp_path, settle):
    for call in (lambda: orvane_core.collect_objects(str(tmp_path), [], settle_seconds=settle),
                 lambda: orvane_core.verify_objects(str(tmp_path), settle_seconds=settle)):
        with pytest.raises(ValueError, match="^settle_seconds must be a number of seconds from 0 to 1e9$"):
            call()


@pytest.mark.parametrize("remover", ["collect", "verify"])
def test_everything_waits_aside_until_the_settle_time_has_passed(tmp_path, remover):
    # A local store told to settle: what goes is set aside first, and stays
    # the store's (a staging meanwhile republishes) until the second look.
    source = checkpoint(tmp_path / "model.safetensors", 3, layers=6)
    objects = tmp_path / "objects"
    staged = orvane_core.stage_safetensors(str(source), str(objects))
    ids = sorted({p["hash"] for p in staged["parts"]})
    if remover == "collect":
        age(objects, 2 * DAY)
    else:
        for digest in ids:
            with open(obj(str(objects), digest), "ab") as f:  # damaged: one byte too many
                f.write(b"x")
    seen = []

    def progress(done, total):
        if not seen and len(asides(objects)) == len(ids):
            seen.append(store_ids_of(objects))
            # A staging on another host meets the objects gone: it publishes them again.
            orvane_core.stage_safetensors(str(source), str(objects))

    if remover == "collect":
        result = orvane_core.collect_objects(str(objects), [], settle_seconds=0.5, progress=progress)
        # The second look finds the copies a staging republished, not the ones set aside.
        assert result["removed"] == len(ids)
    else:
        result = orvane_core.verify_objects(str(objects), remove_damaged=True, settle_seconds=0.5, progress=progress)
        assert result["removed"] == ids
    assert seen == [set()]
    assert asides(objects) == [] and store_ids(str(objects)) == set(ids)
    assert orvane_core.restore_file(staged["parts"], str(objects), str(tmp_path / "r"))["whole_hash"] == \
        staged["whole_hash"]


def store_ids_of(objects):
    return {d + n for d in os.listdir(objects) if len(d) == 2 for n in os.listdir(os.path.join(objects, d))
            if len(n) == 62}


INTERRUPTED_WAIT = """
import os, signal, sys, time, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
objects, count = sys.argv[1], int(sys.argv[2])
told = []

def progress(done, total):
    set_aside = [n for d in os.listdir(objects) if len(d) == 2 for n in os.listdir(os.path.join(objects, d))
                 if n.startswith("rest.tmp.aside.")]
    if not told and len(set_aside) == count:
        told.append(True)
        print("waiting", flush=True)

try:
    orvane_core.collect_objects(objects, [], min_age_seconds=60, settle_seconds=3600, progress=progress)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def test_a_collection_stopped_during_its_wait_puts_everything_back(tmp_path):
    source = checkpoint(tmp_path / "model.safetensors", 4, layers=6)
    objects = tmp_path / "objects"
    staged = orvane_core.stage_safetensors(str(source), str(objects))
    ids = {p["hash"] for p in staged["parts"]}
    age(objects, 2 * DAY)
    with subprocess.Popen([sys.executable, "-c", INTERRUPTED_WAIT, str(objects), str(len(ids))],
                          stdout=subprocess.PIPE, text=True) as child:
        try:
            assert child.stdout.readline() == "waiting\n"
            child.send_signal(signal.SIGINT)
            out = child.stdout.readline().split()
        finally:
            child.kill()
    assert out[:1] == ["interrupted"], out
    assert asides(objects) == [] and store_ids(str(objects)) == ids
    assert [n for n in os.listdir(objects) if n.startswith(MARKER_PREFIX)] == []


# A collector through one host whose removals strace holds 1.5 s after its
# second look: long enough for a staging through the other host to meet the
# objects through its cached names, which is what lost them before.
HELD_REMOVAL = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=unlink,unlinkat",
                "-e", "inject=unlink,unlinkat:delay_enter=1500000"]
COLLECTOR = """
import json, sys, orvane_core
print(json.dumps(orvane_core.collect_objects(sys.argv[1], [], min_age_seconds=60, settle_seconds=float(sys.argv[2]))), flush=True)
"""


def test_a_collector_on_one_host_removes_nothing_a_staging_on_the_other_reported(shared):
    if shutil.which("strace") is None:
        pytest.skip("needs strace to hold the collector's removals")
    a, b = shared
    source = checkpoint(a / "model.safetensors", 5, layers=15)
    staged = orvane_core.stage_safetensors(str(source), str(a / "objects"))
    ids = {p["hash"] for p in staged["parts"]}
    age(a / "objects", 2 * DAY)
    with subprocess.Popen(HELD_REMOVAL + [sys.executable, "-c", COLLECTOR, str(b / "objects"), "5"],
                          stdout=subprocess.PIPE, text=True) as collector:
        try:
            while not asides(a / "objects"):  # the collector's first look is done
                assert collector.poll() is None, "the collector ended before it set anything aside"
                time.sleep(0.01)
            restaged = orvane_core.stage_safetensors(str(source), str(a / "objects"))
            out = collector.communicate(timeout=600)[0]
        finally:
            collector.kill()
    assert collector.returncode == 0
    reported = {p["hash"] for p in restaged["parts"]}
    assert reported == ids
    for host in (a, b):
        assert store_ids(str(host / "objects")) == ids  # every reported object there, and right
    assert orvane_core.restore_file(restaged["parts"], str(b / "objects"), str(b / "restored"),
                                    whole_hash=staged["whole_hash"])["size"] == source.stat().st_size
    result = json.loads(out)
    assert result["removed"] + result["young"] == len(ids)


def test_ages_come_from_the_store_not_from_a_writer_s_clock(hosts, shared):
    work = hosts[0].parent
    slow = work / "slow"
    if not os.path.ismount(slow):
        pytest.skip("no client with a clock an hour behind (libfaketime is not installed)")
    a, b = shared
    name = a.name
    checkpoint(a / "model.safetensors", 6, layers=8)  # written through one host, staged through the slow one
    staged = orvane_core.stage_safetensors(str(slow / name / "model.safetensors"), str(slow / name / "objects"))
    assert staged["bytes_written"] > 0
    ids = {p["hash"] for p in staged["parts"]}
    # Seconds old by the store's clock, an hour old by the writer's: every
    # host, the slow one too, counts them young.
    for host in (a, slow / name):
        result = orvane_core.collect_objects(str(host / "objects"), [], min_age_seconds=60, settle_seconds=0)
        assert (result["young"], result["removed"]) == (len(ids), 0)
    assert store_ids(str(a / "objects")) == ids



RESTORE = """
import json, sys, orvane_core
staged = json.loads(sys.argv[1])
orvane_core.restore_file(staged["parts"], sys.argv[2], sys.argv[3], whole_hash=staged["whole_hash"])
"""


# Through a FUSE or network client a direct write waits for the server on
# its own, past the write-behind that gathers ordinary writes: there the
# restored file goes through the cache. On a disk it does not.
@pytest.mark.parametrize("where, direct", [("mount", False), ("disk", True)])
def test_a_restore_writes_directly_only_off_a_shared_file_system(request, tmp_path, where, direct):
    if shutil.which("strace") is None:
        pytest.skip("needs strace to see the writes' flags")
    if where == "mount":
        directory = request.getfixturevalue("shared")[0]
    else:
        directory = tmp_path
        kind = subprocess.run(["stat", "-f", "-c", "%T", str(tmp_path)], capture_output=True, text=True).stdout
        if kind.strip() not in ("ext2/ext3", "xfs"):
            pytest.skip(f"{tmp_path} is not on ext4 or XFS but on {kind.strip()}")
    source = checkpoint(directory / "model.safetensors", 6, layers=3, size=2 * MIB)
    staged = orvane_core.stage_safetensors(str(source), str(directory / "objects"))
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=open,openat,fcntl", sys.executable, "-c",
                    RESTORE, json.dumps(staged), str(directory / "objects"), str(directory / "restored")],
                   check=True)
    assert (directory / "restored").read_bytes() == source.read_bytes()
    assert bool(re.search(r"\bO_DIRECT\b", trace.read_text())) == direct

"""A store shared by two hosts: one GlusterFS volume (replica 2, two bricks
on loopback) mounted twice, each mount standing for one host."""
import fcntl
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

import orvane_core
from conftest import MIB, end_to_end, random_bytes, sha, st_bytes, store_ids

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "glusterfs.sh"


@pytest.fixture(scope="module")
def hosts():
    """(mount a, mount b) of one volume; skips where GlusterFS cannot run."""
    # One volume per machine at a time: glusterd listens on a fixed port.
    with open(os.path.join(tempfile.gettempdir(), "orvane-glusterfs.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        work = tempfile.mkdtemp(prefix="orvane-glusterfs.")
        started = subprocess.run([str(SCRIPT), "start", work], capture_output=True, text=True)
        try:
            if started.returncode == 3:
                pytest.skip(started.stderr.strip())
            assert started.returncode == 0, started.stdout + started.stderr
            yield pathlib.Path(work, "a"), pathlib.Path(work, "b")
        finally:
            stopped = subprocess.run([str(SCRIPT), "stop", work], capture_output=True, text=True)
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
    collected = orvane_core.collect_objects(str(b / "objects"), keep, min_age_seconds=0)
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
    assert store_ids(str(a / "objects")) == reported  # every object right, no temporary file left

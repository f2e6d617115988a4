"""Staging, restore and hash_file through a GlusterFS mount against the same
calls on local file systems and against the mount's own floors.

Starts the volume of scripts/glusterfs.sh (replica 2, two bricks under
build/bench-disk, on loopback; one volume per machine, so it holds the lock
the tests take) and copies the 1 GiB checkpoint of bench_staging.py and the
1 GiB random file onto the mount, so that sources there are read through it.
Paired rounds; in each, for each file and place (the mount; a directory under
build/bench-disk; /dev/shm), with source, store and dest in that place, one
after the other:

  the read floor: the source read in 1 MiB requests with no hashing;
  hash_file of the source (these two, on the mount and the disk, with the
  source dropped from this host's cache first, as another host reads it);
  staging it into an empty store (stage_safetensors / stage_cdc);
  restore_file of the staged parts, with whole_hash, into a fresh dest;
  on the mount and on the disk also the floors: 1 GiB written through the
  place and flushed, through the cache and past it (O_DIRECT), as `dd
  conv=fdatasync` writes (bench/floors.py); the smaller is the best floor.

os.sync() before each step. Printed per call: the median and the minimum of
the per-round ratios mount/disk, mount/memory and mount/floor (the best write
floor for staging and restore, the read floor for hash_file), with the
medians of wall and CPU seconds (the calling process's; the volume's own
processes are not counted). With --baseline SITE the same rounds also run
the module in SITE, and per-round current/baseline ratios are printed.

The volume's processes are started on every processor of the machine, so
that running this under `taskset` pins the module's calls, not the servers.

    .venv/bin/python bench/bench_shared_store.py [--repeats 7] [--baseline SITE]
"""
import argparse
import fcntl
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench_staging import checkpoint
from common import DATA_DIR, DISK_DIR, GIB, MIB, ROOT, cached_random_file

HERE = os.path.dirname(os.path.abspath(__file__))
GLUSTERFS = os.path.join(ROOT, "scripts", "glusterfs.sh")
PLACES = ("mount", "disk", "memory")

CHILD = r"""
import json, os, resource, shutil, sys, time
site, places = sys.argv[1], json.loads(sys.argv[2])
if site:
    sys.path.insert(0, site)
import orvane_core
from floors import BLOCK, write_floor

def cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime

def timed(fn):
    os.sync()
    c0, t0 = cpu(), time.perf_counter()
    out = fn()
    return (time.perf_counter() - t0, cpu() - c0), out

def uncached(path):
    # As a host that did not write the file reads it: from the server, or
    # the device, not from this host's cache.
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)

def read_floor(path):
    uncached(path)
    buf = bytearray(BLOCK)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass

calls = {"safetensors": orvane_core.stage_safetensors, "cdc": orvane_core.stage_cdc}
out = {}
for where, place in places.items():
    for name, stage in calls.items():
        source, work = place["sources"][name], place["work"]
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        store, dest = os.path.join(work, "objects"), os.path.join(work, "restored.bin")
        row = {}
        if where != "memory":
            row["read floor"], _ = timed(lambda: read_floor(source))
            uncached(source)
        row["hash_file"], _ = timed(lambda: orvane_core.hash_file(source))
        row["staging"], staged = timed(lambda: stage(source, store))
        row["restore"], restored = timed(lambda: orvane_core.restore_file(staged["parts"], store, dest,
                                                                          whole_hash=staged["whole_hash"]))
        assert restored["whole_hash"] == staged["whole_hash"]
        row["objects"] = len(staged["parts"])
        out[f"{name} {where}"] = row
        shutil.rmtree(work, ignore_errors=True)
    if where != "memory":
        os.makedirs(work)
        for direct in (False, True):
            out[f"{where} floor"] = out.get(f"{where} floor", {})
            out[f"{where} floor"]["direct" if direct else "buffered"], _ = timed(
                lambda: write_floor(work, 1 << 30, direct))
        shutil.rmtree(work, ignore_errors=True)
print(json.dumps(out))
"""


def ratio(values):
    return f"x{statistics.median(values):5.2f} (min x{min(values):5.2f})"


def start_volume(directory):
    """Mounts the volume; None, or the reason it cannot run here."""
    everywhere = set(range(os.cpu_count()))
    started = subprocess.run([GLUSTERFS, "start", directory], capture_output=True, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, everywhere))
    if started.returncode == 3:
        return started.stderr.strip()
    if started.returncode != 0:
        raise RuntimeError(started.stdout + started.stderr)
    return None


def copy_sources(sources, directory):
    os.makedirs(directory, exist_ok=True)
    out = {}
    for name, path in sources.items():
        out[name] = os.path.join(directory, os.path.basename(path))
        shutil.copyfile(path, out[name])
    return out


def report(rounds, repeats):
    for variant, runs in rounds.items():
        print(f"\n{variant} module, {repeats} paired rounds: median (minimum) of per-round ratios;"
              " medians of wall and CPU seconds")
        for name in ("safetensors", "cdc"):
            def col(case, step, i=0):
                return [r[case][step][i] for r in runs]

            def floor(place):
                return [min(r[f"{place} floor"]["buffered"][0], r[f"{place} floor"]["direct"][0]) for r in runs]

            print(f"  {name} ({runs[0][name + ' mount']['objects']} objects)")
            for step in ("staging", "restore", "hash_file"):
                mount = col(f"{name} mount", step)
                floor_of = {"hash_file": lambda p: col(f"{name} {p}", "read floor")}.get(step, floor)
                line = [f"mount/disk {ratio([m / d for m, d in zip(mount, col(name + ' disk', step))])}",
                        f"mount/memory {ratio([m / d for m, d in zip(mount, col(name + ' memory', step))])}",
                        f"mount/floor {ratio([m / f for m, f in zip(mount, floor_of('mount'))])}",
                        f"disk/floor {ratio([d / f for d, f in zip(col(name + ' disk', step), floor_of('disk'))])}"]
                print(f"    {step:<10} " + "   ".join(line))
                walls = "  ".join(f"{p} {statistics.median(col(f'{name} {p}', step)):6.2f} s"
                                  f" / {statistics.median(col(f'{name} {p}', step, 1)):5.2f} s"
                                  for p in PLACES)
                print(f"    {'':<10} wall / cpu: {walls}")
        for place in ("mount", "disk"):
            floors = "  ".join(f"{kind} {statistics.median(r[f'{place} floor'][kind][0] for r in runs):6.2f} s"
                               for kind in ("buffered", "direct"))
            reads = "  ".join(f"{name} {statistics.median(col(f'{name} {place}', 'read floor')):6.2f} s"
                              for name in ("safetensors", "cdc"))
            print(f"  {place} floors: write 1 GiB {floors}; read {reads}")
    if "baseline" in rounds:
        print("\ncurrent / baseline, per-round ratios: median (min)")
        pairs = list(zip(rounds["current"], rounds["baseline"]))
        for case in (c for c in rounds["current"][0] if "floor" not in c):
            for step in ("staging", "restore", "hash_file"):
                walls = [c[case][step][0] / b[case][step][0] for c, b in pairs]
                cpus = [c[case][step][1] / b[case][step][1] for c, b in pairs]
                print(f"  {case + ' ' + step:<30} wall x{statistics.median(walls):6.3f} ({min(walls):6.3f})"
                      f"  cpu x{statistics.median(cpus):6.3f} ({min(cpus):6.3f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--baseline", default="", help="site directory of a module to compare with")
    args = parser.parse_args()
    random_path = cached_random_file()
    sources = {"safetensors": checkpoint(random_path), "cdc": random_path}
    assert os.path.getsize(random_path) == GIB
    with open(sources["safetensors"], "rb") as f:  # warm the cache
        while f.read(64 * MIB):
            pass
    os.makedirs(DISK_DIR, exist_ok=True)
    variants = {"current": ""}
    if args.baseline:
        variants["baseline"] = os.path.abspath(args.baseline)
    rounds = {v: [] for v in variants}
    tag = f"shared-{os.getpid()}"
    local = os.path.join(DISK_DIR, tag)
    # One volume per machine at a time: glusterd listens on a fixed port.
    with open(os.path.join(tempfile.gettempdir(), "orvane-glusterfs.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        volume = tempfile.mkdtemp(prefix="glusterfs-", dir=DISK_DIR)
        try:
            reason = start_volume(volume)
            if reason:
                print(f"skipped: {reason}")
                return
            mount = os.path.join(volume, "a")
            places = {
                "mount": {"sources": copy_sources(sources, os.path.join(mount, "sources")),
                          "work": os.path.join(mount, "work")},
                "disk": {"sources": copy_sources(sources, os.path.join(local, "sources")),
                         "work": os.path.join(local, "work")},
                "memory": {"sources": sources, "work": os.path.join(DATA_DIR, tag)},
            }
            for round_no in range(args.repeats):
                order = list(variants.items())
                for variant, site in order[round_no % 2:] + order[:round_no % 2]:
                    proc = subprocess.run([sys.executable, "-c", CHILD, site, json.dumps(places)],
                                          capture_output=True, text=True, check=True, cwd=HERE)
                    rounds[variant].append(json.loads(proc.stdout))
        finally:
            subprocess.run([GLUSTERFS, "stop", volume], check=True)
            shutil.rmtree(volume, ignore_errors=True)
            shutil.rmtree(local, ignore_errors=True)
            shutil.rmtree(os.path.join(DATA_DIR, tag), ignore_errors=True)
    report(rounds, args.repeats)


if __name__ == "__main__":
    main()

"""Staging into an empty store on the disk against the same into memory.

Paired rounds: each call stages the 1 GiB checkpoint (stage_safetensors) or
the 1 GiB random file (stage_cdc) into an empty store on /dev/shm, then at
once into an empty store under build/bench-disk, os.sync() before each run;
two hash_file calls on two threads over the same file run just before, as
the limit of this machine (staging hashes everything twice). Right after the
disk run, the disk's own floor: files of the sizes of the objects that run
wrote, written into a fresh directory beside the store, each flushed and
renamed into a shard directory, the directories flushed at the end, on four
threads as the module does, so that the journal commits flushes together.
Printed: per call, the median and the minimum over rounds of the per-round
ratios disk/memory, disk/max(memory, floor), disk/two hash_file and
memory/two hash_file, with the medians of wall and CPU time.

With --baseline SITE the same rounds also run against the module found in
SITE (e.g. a build of an earlier commit installed with pip --target), and the
per-round ratios current/baseline of disk wall and CPU are printed as well.

    .venv/bin/python bench/bench_disk_staging.py [--repeats 7] [--baseline SITE]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

from bench_staging import checkpoint
from common import DATA_DIR, DISK_DIR, MIB, cached_random_file

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, os, resource, shutil, sys, threading, time
site, random_path, st_path, memory_store, disk_store = sys.argv[1:6]
FLOOR_THREADS = 4
if site:
    sys.path.insert(0, site)
import orvane_core

def cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime

def timed(fn):
    os.sync()
    c0, t0 = cpu(), time.perf_counter()
    fn()
    return time.perf_counter() - t0, cpu() - c0

def two_hash_files(path):
    threads = [threading.Thread(target=orvane_core.hash_file, args=(path,)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

def disk_floor(sizes, directory, source):
    # The disk's side of staging alone: write, flush, rename, flush the
    # directories; no hashing.
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    shards = sorted({i % 256 for i in range(len(sizes))})
    for shard in shards:
        os.makedirs(os.path.join(directory, f"{shard:02x}"))
    os.sync()
    pending = list(enumerate(sizes))
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                i, size = pending.pop(0)
            temp = os.path.join(directory, f".tmp.{i}")
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            try:
                view, done = memoryview(source), 0
                while done < size:
                    done += os.write(fd, view[done % len(source):][:size - done])
                os.fdatasync(fd)
            finally:
                os.close(fd)
            os.rename(temp, os.path.join(directory, f"{i % 256:02x}", f"{i:062x}"))

    c0, t0 = cpu(), time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(FLOOR_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for d in [os.path.join(directory, f"{shard:02x}") for shard in shards] + [directory]:
        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    wall, used = time.perf_counter() - t0, cpu() - c0
    shutil.rmtree(directory, ignore_errors=True)
    return wall, used

with open(random_path, "rb") as f:
    source = f.read(256 << 20)

calls = {
    "stage_safetensors": (st_path, lambda store: orvane_core.stage_safetensors(st_path, store)),
    "stage_cdc": (random_path, lambda store: orvane_core.stage_cdc(random_path, store)),
}
out = {}
for name, (path, stage) in calls.items():
    peer = timed(lambda: two_hash_files(path))
    runs = {}
    sizes = []
    for where, store in (("memory", memory_store), ("disk", disk_store)):
        shutil.rmtree(store, ignore_errors=True)
        result = {}
        runs[where] = timed(lambda: result.update(stage(store)))
        sizes = [p["size"] for p in result["parts"] if p["written"]]
        shutil.rmtree(store, ignore_errors=True)
    floor = disk_floor(sizes, disk_store + "-floor", source)
    out[name] = {"memory": runs["memory"], "disk": runs["disk"], "floor": floor, "peer": peer,
                 "objects": len(sizes)}
print(json.dumps(out))
"""


def ratio_line(label, values):
    return f"{label} x{statistics.median(values):5.2f} (min x{min(values):5.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--baseline", default="", help="site directory of a module to compare with")
    args = parser.parse_args()
    random_path = cached_random_file()
    st_path = checkpoint(random_path)
    with open(st_path, "rb") as f:  # warm the cache
        while f.read(64 * MIB):
            pass
    os.makedirs(DISK_DIR, exist_ok=True)
    variants = {"current": ""}
    if args.baseline:
        variants["baseline"] = os.path.abspath(args.baseline)
    rounds = {v: [] for v in variants}
    tag = f"disk-staging-store-{os.getpid()}"
    for round_no in range(args.repeats):
        # Alternate which module goes first, so neither always meets the same drift.
        order = list(variants.items())
        for variant, site in order[round_no % 2:] + order[:round_no % 2]:
            proc = subprocess.run([sys.executable, "-c", CHILD, site, random_path, st_path,
                                   os.path.join(DATA_DIR, tag), os.path.join(DISK_DIR, tag)],
                                  capture_output=True, text=True, check=True, cwd=HERE)
            rounds[variant].append(json.loads(proc.stdout))
    for variant, runs in rounds.items():
        print(f"\n{variant} module, {args.repeats} paired rounds: median (minimum) of per-round ratios;"
              " medians of wall and CPU seconds")
        for name in runs[0]:
            def col(where, i):
                return [r[name][where][i] for r in runs]
            disk, memory, peer = col("disk", 0), col("memory", 0), col("peer", 0)
            floor = col("floor", 0)
            print(f"  {name} ({runs[0][name]['objects']} objects)")
            print("    " + ratio_line("disk/memory", [d / m for d, m in zip(disk, memory)]) + "   "
                  + ratio_line("disk/max(memory, floor)", [d / max(m, f) for d, m, f in zip(disk, memory, floor)])
                  + "   " + ratio_line("floor/memory", [f / m for f, m in zip(floor, memory)]))
            print("    "
                  + ratio_line("disk/2x hash_file", [d / p for d, p in zip(disk, peer)]) + "   "
                  + ratio_line("memory/2x hash_file", [m / p for m, p in zip(memory, peer)]))
            for where in ("memory", "disk", "floor", "peer"):
                label = "2x hash_file" if where == "peer" else where
                print(f"    {label:<13} wall {statistics.median(col(where, 0)):7.3f} s"
                      f"  cpu {statistics.median(col(where, 1)):7.3f} s")
    if args.baseline:
        print("\ncurrent / baseline, per-round ratios: median (min)")
        for name in rounds["current"][0]:
            for where in ("memory", "disk"):
                pairs = list(zip(rounds["current"], rounds["baseline"]))
                walls = [c[name][where][0] / b[name][where][0] for c, b in pairs]
                cpus = [c[name][where][1] / b[name][where][1] for c, b in pairs]
                print(f"  {name + ' ' + where:<26} wall x{statistics.median(walls):6.3f} ({min(walls):6.3f})"
                      f"  cpu x{statistics.median(cpus):6.3f} ({min(cpus):6.3f})")


if __name__ == "__main__":
    main()

"""Staging into an empty store on the disk against the same into memory.

Paired rounds: each call stages the 1 GiB checkpoint (stage_safetensors) or
the 1 GiB random file (stage_cdc) into an empty store on /dev/shm, then at
once into an empty store under build/bench-disk, os.sync() before each run;
two hash_file calls on two threads over the same file run just before, as
the limit of this machine (staging hashes everything twice). Printed: per
call, the median and the minimum over rounds of the per-round ratios
disk/memory, disk/two hash_file and memory/two hash_file, with the medians
of wall and CPU time.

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

calls = {
    "stage_safetensors": (st_path, lambda store: orvane_core.stage_safetensors(st_path, store)),
    "stage_cdc": (random_path, lambda store: orvane_core.stage_cdc(random_path, store)),
}
out = {}
for name, (path, stage) in calls.items():
    peer = timed(lambda: two_hash_files(path))
    runs = {}
    for where, store in (("memory", memory_store), ("disk", disk_store)):
        shutil.rmtree(store, ignore_errors=True)
        runs[where] = timed(lambda: stage(store))
        shutil.rmtree(store, ignore_errors=True)
    out[name] = {"memory": runs["memory"], "disk": runs["disk"], "peer": peer}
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
            print(f"  {name}")
            print("    " + ratio_line("disk/memory", [d / m for d, m in zip(disk, memory)]) + "   "
                  + ratio_line("disk/2x hash_file", [d / p for d, p in zip(disk, peer)]) + "   "
                  + ratio_line("memory/2x hash_file", [m / p for m, p in zip(memory, peer)]))
            for where in ("memory", "disk", "peer"):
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

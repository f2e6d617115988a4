"""Staging against the hashing limit: each call against one hash_file, the
pipeline's CPU against the one-thread mode's, and the disk against its floors.

Paired rounds, each in a fresh interpreter: for the 1 GiB checkpoint of
bench_staging.py (stage_safetensors, about 100 layers) and the 1 GiB random
file (stage_cdc, default sizes):

  hash_file of the same file, just before (the floor of any staging: the
      whole-file hash is one chain);
  the memory floor: the same hash_file while a second thread copies the file
      into the memory store's file system (bench/floors.py): the least that
      reading, hashing and writing the bytes cost at once;
  staging into an empty store in /dev/shm, then again into the full store
      (restaging), with the pipeline;
  the same two after set_max_threads(1) (the one-thread mode);
  staging into an empty store under build/bench-disk, then the disk's two
      floors: the same bytes written past the page cache and flushed, and
      through it and flushed (bench/floors.py); the smaller is the best floor.

os.sync() before each step. Printed per call: median (minimum) over rounds of
stage/hash_file, stage/memory floor, memory floor/hash_file,
restage/hash_file, pipeline CPU/one-thread CPU and disk/max(memory, best
floor), with the medians of wall and CPU seconds.
--backend forces a SHA-256 backend (OD_SHA256_BACKEND; "avx2" stands for
processors without the SHA extensions). --baseline SITE runs the same rounds
against the module in SITE and prints current/baseline ratios.

    .venv/bin/python bench/bench_staging_limit.py [--rounds 7] [--backend auto] [--baseline SITE] [--no-disk]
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
import json, os, resource, shutil, sys, time
site, random_path, st_path, memory_dir, disk_dir, with_disk = sys.argv[1:7]
if site:
    sys.path.insert(0, site)
import orvane_core
from floors import hash_beside_copy, write_floor

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

def timed(fn):
    os.sync()
    c0, t0 = cpu(), time.perf_counter()
    out = fn()
    return (time.perf_counter() - t0, cpu() - c0), out

calls = {"stage_safetensors": (st_path, orvane_core.stage_safetensors), "stage_cdc": (random_path, orvane_core.stage_cdc)}
out = {"backend": orvane_core.hash_backend()}
for name, (path, stage) in calls.items():
    row = {}
    store = os.path.join(memory_dir, "objects")
    row["hash_file"], _ = timed(lambda: orvane_core.hash_file(path))
    row["memory floor"], copy = timed(lambda: hash_beside_copy(orvane_core.hash_file, path, memory_dir))
    os.remove(copy)
    for threads, tag in ((0, ""), (1, " 1 thread")):
        orvane_core.set_max_threads(threads)
        shutil.rmtree(store, ignore_errors=True)
        row["stage" + tag], staged = timed(lambda: stage(path, store))
        row["restage" + tag], _ = timed(lambda: stage(path, store))
    orvane_core.set_max_threads(0)
    shutil.rmtree(store, ignore_errors=True)
    if with_disk == "1":
        disk_store = os.path.join(disk_dir, "objects")
        shutil.rmtree(disk_store, ignore_errors=True)
        row["disk"], _ = timed(lambda: stage(path, disk_store))
        shutil.rmtree(disk_store, ignore_errors=True)
        size = sum(p["size"] for p in staged["parts"])
        row["direct floor"], _ = timed(lambda: write_floor(disk_dir, size, True))
        row["buffered floor"], _ = timed(lambda: write_floor(disk_dir, size, False))
    out[name] = row
print(json.dumps(out))
"""


def ratio(values):
    return f"x{statistics.median(values):5.2f} (min x{min(values):5.2f})"


def processor():
    info = {}
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            info.setdefault(key.strip(), value.strip())
    flags = set(info.get("flags", "").split())
    wanted = ["sha_ni", "avx2", "bmi2", "avx512f", "avx512bw", "avx512vl"]
    return info.get("model name", "unknown"), [f for f in wanted if f in flags], [f for f in wanted if f not in flags]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--backend", default="auto")
    parser.add_argument("--baseline", default="", help="site directory of a module to compare with")
    parser.add_argument("--no-disk", action="store_true", help="leave out the disk and its floors")
    args = parser.parse_args()
    random_path = cached_random_file()
    st_path = checkpoint(random_path)
    with open(st_path, "rb") as f:  # warm the cache
        while f.read(64 * MIB):
            pass
    tag = f"limit-{os.getpid()}"
    memory_dir, disk_dir = os.path.join(DATA_DIR, tag), os.path.join(DISK_DIR, tag)
    os.makedirs(memory_dir, exist_ok=True)
    os.makedirs(disk_dir, exist_ok=True)
    env = dict(os.environ, OD_SHA256_BACKEND=args.backend)
    variants = {"current": ""}
    if args.baseline:
        variants["baseline"] = os.path.abspath(args.baseline)
    rounds = {v: [] for v in variants}
    for r in range(args.rounds):
        order = list(variants.items())
        for variant, site in order[r % 2:] + order[:r % 2]:
            proc = subprocess.run([sys.executable, "-c", CHILD, site, random_path, st_path, memory_dir, disk_dir,
                                   "0" if args.no_disk else "1"], capture_output=True, text=True, check=True,
                                  cwd=HERE, env=env)
            rounds[variant].append(json.loads(proc.stdout))
    model, has, lacks = processor()
    print(f"{model}; has {', '.join(has) or 'none of ' + ', '.join(lacks)}"
          f"{'; lacks ' + ', '.join(lacks) if lacks else ''}; backend {rounds['current'][0]['backend']}; "
          f"{args.rounds} paired rounds, median (minimum) of per-round ratios, medians of wall and CPU seconds")
    for variant, runs in rounds.items():
        print(f"\n{variant} module")
        for call in ("stage_safetensors", "stage_cdc"):
            def col(step, i=0, c=call):
                return [r[c][step][i] for r in runs]
            hf = col("hash_file")
            print(f"  {call}")
            floor = col("memory floor")
            print(f"    stage/hash_file {ratio([s / h for s, h in zip(col('stage'), hf)])}"
                  f"   stage/memory floor {ratio([s / f for s, f in zip(col('stage'), floor)])}"
                  f"   memory floor/hash_file {ratio([f / h for f, h in zip(floor, hf)])}\n"
                  f"    restage/hash_file {ratio([s / h for s, h in zip(col('restage'), hf)])}"
                  f"   pipeline CPU/one-thread CPU {ratio([p / o for p, o in zip(col('stage', 1), col('stage 1 thread', 1))])}")
            steps = ["hash_file", "memory floor", "stage", "restage", "stage 1 thread", "restage 1 thread"]
            if "disk" in runs[0][call]:
                best = [min(d, b) for d, b in zip(col("direct floor"), col("buffered floor"))]
                print(f"    disk/max(memory, best floor) "
                      f"{ratio([d / max(m, f) for d, m, f in zip(col('disk'), col('stage'), best)])}"
                      f"   direct floor/buffered floor "
                      f"{ratio([d / b for d, b in zip(col('direct floor'), col('buffered floor'))])}")
                steps += ["disk", "direct floor", "buffered floor"]
            for step in steps:
                print(f"    {step:<17} wall {statistics.median(col(step, 0)):7.3f} s"
                      f"  cpu {statistics.median(col(step, 1)):7.3f} s")
    if args.baseline:
        print("\ncurrent / baseline, per-round ratios: median (min)")
        for call in ("stage_safetensors", "stage_cdc"):
            for step in rounds["current"][0][call]:
                pairs = list(zip(rounds["current"], rounds["baseline"]))
                if step not in rounds["baseline"][0][call]:
                    continue
                walls = [c[call][step][0] / b[call][step][0] for c, b in pairs]
                cpus = [c[call][step][1] / b[call][step][1] for c, b in pairs]
                print(f"  {call + ' ' + step:<36} wall {ratio(walls)}  cpu {ratio(cpus)}")


if __name__ == "__main__":
    main()

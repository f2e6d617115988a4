"""restore_file against its peers, in memory and on the disk.

Paired rounds. In each round, for the 1 GiB checkpoint of bench_staging.py
(about 100 layers, stage_safetensors) and the 1 GiB random file
(stage_cdc, default sizes), in /dev/shm and then under build/bench-disk,
one after the other:

  (a) two hash_file calls at once over the original file (this machine's
      hashing limit: a restore hashes every byte twice);
  (b) staging the file into an empty store (the same work, mirrored);
  (c) the plain Python restore: read each object, check it with hashlib,
      write it, hash the whole with hashlib, flush, rename;
  restore_file of the same parts, with whole_hash, into a fresh dest;
  on the disk also its floors: the same bytes written past the page cache
  (O_DIRECT, 1 MiB writes) and flushed, and written through it and flushed;
  the smaller is the disk's best floor.

os.sync() before each step. Printed per file and place: the median and the
minimum of the per-round ratios restore/(a), restore/(b), (c)/restore, and on
the disk restore/max(memory restore, best floor), with the medians of wall
and CPU seconds. With --baseline SITE the same rounds also run the module in
SITE, and current/baseline ratios of restore_file are printed.

    .venv/bin/python bench/bench_restore.py [--repeats 7] [--baseline SITE]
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
import hashlib, json, os, resource, shutil, sys, threading, time
site, random_path, st_path, memory_dir, disk_dir = sys.argv[1:6]
if site:
    sys.path.insert(0, site)
import orvane_core
from floors import write_floor

def cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime

def timed(fn):
    os.sync()
    c0, t0 = cpu(), time.perf_counter()
    out = fn()
    return (time.perf_counter() - t0, cpu() - c0), out

def two_hash_files(path):
    threads = [threading.Thread(target=orvane_core.hash_file, args=(path,)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

def python_restore(parts, objects, dest):
    whole = hashlib.sha256()
    temp = dest + ".tmp"
    with open(temp, "wb") as out:
        for p in sorted(parts, key=lambda p: p["offset"]):
            h = p["hash"]
            with open(os.path.join(objects, h[:2], h[2:]), "rb") as f:
                data = f.read()
            if len(data) != p["size"] or hashlib.sha256(data).hexdigest() != h:
                raise RuntimeError("damaged object " + h)
            whole.update(data)
            out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temp, dest)
    return whole.hexdigest()

calls = {
    "safetensors": (st_path, orvane_core.stage_safetensors),
    "cdc": (random_path, orvane_core.stage_cdc),
}
out = {}
for name, (path, stage) in calls.items():
    for where, directory in (("memory", memory_dir), ("disk", disk_dir)):
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        store = os.path.join(directory, "objects")
        dest = os.path.join(directory, "restored.bin")
        row = {}
        row["peer"], _ = timed(lambda: two_hash_files(path))
        row["staging"], staged = timed(lambda: stage(path, store))
        row["python"], digest = timed(lambda: python_restore(staged["parts"], store, dest))
        assert digest == staged["whole_hash"]
        os.remove(dest)
        row["restore"], restored = timed(lambda: orvane_core.restore_file(staged["parts"], store, dest,
                                                                          whole_hash=staged["whole_hash"]))
        assert restored["whole_hash"] == staged["whole_hash"]
        os.remove(dest)
        if where == "disk":
            total = restored["size"]
            row["direct floor"], _ = timed(lambda: write_floor(directory, total, True))
            row["buffered floor"], _ = timed(lambda: write_floor(directory, total, False))
        row["objects"] = len(staged["parts"])
        out[f"{name} {where}"] = row
        shutil.rmtree(directory, ignore_errors=True)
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
    tag = f"restore-{os.getpid()}"
    for round_no in range(args.repeats):
        order = list(variants.items())
        for variant, site in order[round_no % 2:] + order[:round_no % 2]:
            proc = subprocess.run([sys.executable, "-c", CHILD, site, random_path, st_path,
                                   os.path.join(DATA_DIR, tag), os.path.join(DISK_DIR, tag)],
                                  capture_output=True, text=True, check=True, cwd=HERE)
            rounds[variant].append(json.loads(proc.stdout))
    for variant, runs in rounds.items():
        print(f"\n{variant} module, {args.repeats} paired rounds: median (minimum) of per-round ratios;"
              " medians of wall and CPU seconds")
        for case in runs[0]:
            def col(step, i=0, c=case):
                return [r[c][step][i] for r in runs]
            restore = col("restore")
            print(f"  {case} ({runs[0][case]['objects']} objects)")
            line = [ratio_line("restore/2x hash_file", [r / p for r, p in zip(restore, col("peer"))]),
                    ratio_line("restore/staging", [r / s for r, s in zip(restore, col("staging"))]),
                    ratio_line("python/restore", [p / r for r, p in zip(restore, col("python"))])]
            print("    " + "   ".join(line))
            steps = ["peer", "staging", "python", "restore"]
            if case.endswith("disk"):
                memory = [r[case.replace("disk", "memory")]["restore"][0] for r in runs]
                best = [min(d, b) for d, b in zip(col("direct floor"), col("buffered floor"))]
                print("    " + ratio_line("restore/max(memory restore, best floor)",
                                          [r / max(m, f) for r, m, f in zip(restore, memory, best)]) + "   "
                      + ratio_line("restore/direct floor", [r / f for r, f in zip(restore, col("direct floor"))]))
                steps += ["direct floor", "buffered floor"]
            for step in steps:
                label = "2x hash_file" if step == "peer" else step
                print(f"    {label:<15} wall {statistics.median(col(step, 0)):7.3f} s"
                      f"  cpu {statistics.median(col(step, 1)):7.3f} s")
    if args.baseline:
        print("\ncurrent / baseline restore_file, per-round ratios: median (min)")
        for case in rounds["current"][0]:
            pairs = list(zip(rounds["current"], rounds["baseline"]))
            walls = [c[case]["restore"][0] / b[case]["restore"][0] for c, b in pairs]
            cpus = [c[case]["restore"][1] / b[case]["restore"][1] for c, b in pairs]
            print(f"  {case:<20} wall x{statistics.median(walls):6.3f} ({min(walls):6.3f})"
                  f"  cpu x{statistics.median(cpus):6.3f} ({min(cpus):6.3f})")


if __name__ == "__main__":
    main()

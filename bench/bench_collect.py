"""collect_objects against the plain Python loop making the same decisions.

A store of --objects empty objects (1,000,000 by default) in DATA_DIR, every
other one kept. Paired rounds: the Python loop (os.scandir, os.lstat of each
entry, os.unlink of what is neither kept nor young) and collect_objects, each
on a complete store (the objects the other removed are put back first), in
alternating order; min_age_seconds 0, so everything not kept goes. Printed:
the median and the minimum of the per-round ratios Python/ours, with wall and
CPU time, then the module's own peak memory (VmHWM growth over the call) for
a kept set of 1,000 and of half the store, and for a store a tenth the size.

    .venv/bin/python bench/bench_collect.py [--rounds 7] [--objects 1000000]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

from common import DATA_DIR

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, os, resource, stat, sys, time
import orvane_core
how, objects, keep_path = sys.argv[1:4]
keep = open(keep_path).read().split()

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

def python_collect(keep_set, min_age):
    now = time.time()
    counts = {"kept": 0, "removed": 0, "removed_bytes": 0, "young": 0}
    for shard in os.scandir(objects):
        if len(shard.name) != 2 or not shard.is_dir(follow_symlinks=False):
            continue
        with os.scandir(shard.path) as entries:
            for e in entries:
                if len(e.name) != 62:
                    continue
                st = e.stat(follow_symlinks=False)
                if not stat.S_ISREG(st.st_mode):
                    continue
                if shard.name + e.name in keep_set:
                    counts["kept"] += 1
                elif now - st.st_mtime < min_age:
                    counts["young"] += 1
                else:
                    os.unlink(e.path)
                    counts["removed"] += 1
                    counts["removed_bytes"] += st.st_size
    return counts

def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))

if how == "memory":
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    before = peak_kib()
    orvane_core.collect_objects(objects, keep, dry_run=True)
    print(json.dumps({"growth_kib": peak_kib() - before}))
    sys.exit()
c0, t0 = cpu(), time.perf_counter()
if how == "python":
    counts = python_collect(set(keep), 0)
else:
    counts = orvane_core.collect_objects(objects, keep, min_age_seconds=0)
print(json.dumps({"wall": time.perf_counter() - t0, "cpu": cpu() - c0, "counts": counts}))
"""


def name(i):
    return f"{(i * 0x9E3779B97F4A7C15) % (1 << 64):016x}{i:048x}"


def fill(objects, count):
    """Puts back every object of the store that is missing."""
    for i in range(count):
        n = name(i)
        path = os.path.join(objects, n[:2], n[2:])
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444))
        except FileExistsError:
            pass


def run(how, objects, keep_path):
    out = subprocess.run([sys.executable, "-c", CHILD, how, objects, keep_path], capture_output=True, text=True,
                         check=True, cwd=HERE)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--objects", type=int, default=1_000_000)
    args = parser.parse_args()
    objects = os.path.join(DATA_DIR, f"collect-{args.objects}")
    for shard in range(256):
        os.makedirs(os.path.join(objects, f"{shard:02x}"), exist_ok=True)
    fill(objects, args.objects)
    half = os.path.join(DATA_DIR, "collect-keep-half.txt")
    with open(half, "w") as f:
        f.write("\n".join(name(i) for i in range(0, args.objects, 2)))
    walls, cpus, results = [], [], {"python": [], "ours": []}
    for r in range(args.rounds):
        order = ["python", "ours"] if r % 2 == 0 else ["ours", "python"]
        for how in order:
            fill(objects, args.objects)
            os.sync()
            results[how].append(run(how, objects, half))
        assert results["python"][-1]["counts"] == results["ours"][-1]["counts"], results
    for p, o in zip(results["python"], results["ours"]):
        walls.append(p["wall"] / o["wall"])
        cpus.append(p["cpu"] / o["cpu"])
    print(f"store of {args.objects:,} empty objects, every other one kept; {args.rounds} paired rounds")
    for how in ("python", "ours"):
        print(f"  {how:<7} wall median {statistics.median(r['wall'] for r in results[how]):6.3f} s"
              f" min {min(r['wall'] for r in results[how]):6.3f} s"
              f"  cpu median {statistics.median(r['cpu'] for r in results[how]):6.3f} s")
    print(f"  python/ours: wall median x{statistics.median(walls):5.2f} (min x{min(walls):5.2f}),"
          f" cpu median x{statistics.median(cpus):5.2f}")

    fill(objects, args.objects)
    small = os.path.join(DATA_DIR, "collect-keep-small.txt")
    with open(small, "w") as f:
        f.write("\n".join(name(i) for i in range(0, 2000, 2)))
    print("peak memory of the call (VmHWM growth, dry run):")
    print(f"  keep 1,000 ids, {args.objects:,} objects: {run('memory', objects, small)['growth_kib'] / 1024:7.1f} MiB")
    print(f"  keep {args.objects // 2:,} ids, {args.objects:,} objects: "
          f"{run('memory', objects, half)['growth_kib'] / 1024:7.1f} MiB")
    tenth = os.path.join(DATA_DIR, f"collect-{args.objects // 10}")
    for shard in range(256):
        os.makedirs(os.path.join(tenth, f"{shard:02x}"), exist_ok=True)
    fill(tenth, args.objects // 10)
    print(f"  keep 1,000 ids, {args.objects // 10:,} objects: {run('memory', tenth, small)['growth_kib'] / 1024:7.1f} MiB")


if __name__ == "__main__":
    main()

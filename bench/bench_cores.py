"""Every call against one hash_file, on all cores and pinned to two.

Paired rounds (--rounds, 7), each build in a fresh interpreter per round, on
a random file of --size bytes (1 GiB) and a safetensors checkpoint of its
bytes (bench_staging.py), both in DATA_DIR (/dev/shm) with the stores. In
each child one hash_file of each file first, then every call against it:

  stage_safetensors into an empty store, then restaging into the full one;
  stage_cdc the same (default sizes);
  restore_file with whole_hash and without, from a store of the file in
      objects of about 4 MiB (staged once, before the rounds);
  chunk_and_hash_file (default sizes);
  hash_file_tree with its default chunks and with 1 MiB chunks, and
      verify_objects over the same 4 MiB objects: the lane kernel's calls;
  the page cache's read floor (the file read by one thread per usable CPU)
      and write floor (as many streams written into DATA_DIR; bench/floors.py).

The lane kernel's three calls run again in a child of their own with
OD_SHA256_LANES naming each lane kernel this processor has, so the chosen
kernel's figures stand beside each forced one. Printed per setting (all
cores, then pinned to --pin, by default CPUs 2 and 3 or, where this
process may not run on both, the first two it may): median (minimum) of the per-round ratios call/hash_file
with the medians of wall and CPU seconds (user + system, all threads); with
--baseline SITE the module in SITE runs the same children in the same
rounds, and ours/baseline per-round ratios follow.

    .venv/bin/python bench/bench_cores.py [--rounds 7] [--size 1G] [--baseline SITE] [--cores both] [--pin 2,3]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

from bench_staging import checkpoint
from bench_staging_limit import processor, ratio
from common import DATA_DIR, GIB, MIB, cached_random_file, timed

HERE = os.path.dirname(os.path.abspath(__file__))
LANE_CALLS = ["hash_file_tree", "hash_file_tree 1 MiB", "verify_objects"]
VERIFY_SIZES = (2 * MIB, 4 * MIB, 8 * MIB)
# A lane kernel and the processor flags it needs.
LANE_KERNELS = {"sha-ni-x2": ["sha_ni"], "avx512-x16": ["avx512f", "avx512bw", "avx512vl"],
                "avx2-x8": ["avx2", "bmi2"], "scalar-lanes": []}


def lane_kernel_in_use(orvane_core):
    """The kernels chosen for one thread and for the pool's workers at once;
    None for a build that cannot say."""
    report = getattr(orvane_core, "_lane_kernel", None)
    if report is None:
        return None
    workers = orvane_core.get_max_threads() or min(16, len(os.sched_getaffinity(0)))
    one, pool = report(1), report(workers)
    return one if one == pool else f"{one} on one thread, {pool} on the pool"


def child(site, config):
    """One round of one build: prints the JSON of its figures."""
    if site:
        sys.path.insert(0, site)
    import orvane_core

    from floors import read_floor, write_floor_streams

    c = json.loads(config)
    random_path, st_path, work = c["random"], c["checkpoint"], c["work"]
    store, dest = os.path.join(work, "objects"), os.path.join(work, "restored.bin")
    with open(c["parts"]) as f:
        staged = json.load(f)
    cpus = len(os.sched_getaffinity(0))
    figures = {}

    def run(name, fn, base):
        figures[name] = {"call": timed(fn)[:2], "hash_file": base}

    def empty():
        shutil.rmtree(store, ignore_errors=True)

    files = [random_path] if c["lanes_only"] else [random_path, st_path]
    bases = {p: timed(lambda p=p: orvane_core.hash_file(p))[:2] for p in files}
    calls = {
        "stage_safetensors": (st_path, lambda: orvane_core.stage_safetensors(st_path, store), empty),
        "stage_safetensors restage": (st_path, lambda: orvane_core.stage_safetensors(st_path, store), None),
        "stage_cdc": (random_path, lambda: orvane_core.stage_cdc(random_path, store), empty),
        "stage_cdc restage": (random_path, lambda: orvane_core.stage_cdc(random_path, store), None),
        "restore_file whole_hash": (random_path, lambda: orvane_core.restore_file(
            staged["parts"], c["verify_store"], dest, whole_hash=staged["whole_hash"]), None),
        "restore_file": (random_path, lambda: orvane_core.restore_file(staged["parts"], c["verify_store"], dest),
                         None),
        "chunk_and_hash_file": (random_path, lambda: orvane_core.chunk_and_hash_file(random_path), empty),
        "hash_file_tree": (random_path, lambda: orvane_core.hash_file_tree(random_path), None),
        "hash_file_tree 1 MiB": (random_path, lambda: orvane_core.hash_file_tree(random_path, MIB), None),
        "verify_objects": (random_path, lambda: orvane_core.verify_objects(c["verify_store"]), None),
        "read floor": (random_path, lambda: read_floor(random_path, cpus), None),
        "write floor": (random_path, lambda: write_floor_streams(work, os.path.getsize(random_path), cpus), None),
    }
    for name, (path, fn, setup) in calls.items():
        if c["lanes_only"] and name not in LANE_CALLS:
            continue
        if setup:
            setup()
        run(name, fn, bases[path])
        if os.path.exists(dest):
            os.remove(dest)
    empty()
    for name in os.listdir(work):
        if name.startswith("floor-stream-"):
            os.remove(os.path.join(work, name))
    print(json.dumps({"backend": orvane_core.hash_backend(), "lanes": lane_kernel_in_use(orvane_core),
                      "cpus": cpus, "figures": figures}))


def parse_size(text):
    units = {"K": 1 << 10, "M": MIB, "G": GIB}
    if text[-1:].upper() in units:
        return int(float(text[:-1]) * units[text[-1].upper()])
    return int(text)


def prepare(size):
    """The two files, warm, and the store of ~4 MiB objects with its parts."""
    random_path = cached_random_file("random-1g.bin" if size == GIB else f"random-{size}.bin", size)
    st_path = checkpoint(random_path, size)
    with open(st_path, "rb") as f:  # warm the cache
        while f.read(64 * MIB):
            pass
    import orvane_core
    work = os.path.join(DATA_DIR, f"cores-{os.getpid()}")
    verify_store = os.path.join(work, "verify-objects")
    os.makedirs(work, exist_ok=True)
    staged = orvane_core.stage_cdc(random_path, verify_store, *VERIFY_SIZES)
    parts = os.path.join(work, "parts.json")
    with open(parts, "w") as f:
        json.dump({"parts": staged["parts"], "whole_hash": staged["whole_hash"]}, f)
    return {"random": random_path, "checkpoint": st_path, "work": work, "parts": parts,
            "verify_store": verify_store, "objects": len(staged["parts"])}


def usable_lane_kernels(has):
    return [k for k, flags in LANE_KERNELS.items() if all(f in has for f in flags)]


def run_setting(config, variants, kernels, rounds, cpus):
    """name -> variant -> forced kernel (None: the chosen one) -> list of child outputs."""
    out = {v: {k: [] for k in [None, *kernels]} for v in variants}
    for r in range(rounds):
        order = list(variants.items())
        for kernel in [None, *kernels]:
            # Alternate which build goes first, so neither always meets the same drift.
            for variant, site in order[r % 2:] + order[:r % 2]:
                env = dict(os.environ)
                env.pop("OD_SHA256_LANES", None)
                if kernel:
                    env["OD_SHA256_LANES"] = kernel
                child_config = json.dumps(dict(config, lanes_only=kernel is not None))
                proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", site, child_config],
                                      capture_output=True, text=True, cwd=HERE, env=env,
                                      preexec_fn=lambda: os.sched_setaffinity(0, cpus))
                if proc.returncode:
                    sys.exit(f"{variant} child failed:\n{proc.stderr}")
                out[variant][kernel].append(json.loads(proc.stdout))
    return out


def seconds(runs, call, key, i):
    return statistics.median(r["figures"][call][key][i] for r in runs)


def per_round(runs, call):
    return [r["figures"][call]["call"][0] / r["figures"][call]["hash_file"][0] for r in runs]


def print_setting(title, out, kernels, size):
    current = out["current"][None]
    first = current[0]
    lanes = first["lanes"] or "not reported by this build"
    print(f"\n{title}: {first['cpus']} CPUs usable, backend {first['backend']}, lane kernel {lanes}")
    header = f"  {'call':<26} {'call/hash_file':>22} {'wall s':>8} {'cpu s':>8} {'hash_file s':>11}"
    if "baseline" in out:
        header += f"   {'baseline call/hash_file':>23}   {'ours/baseline wall':>22} {'cpu':>22}"
    print(header)
    for call in first["figures"]:
        line = (f"  {call:<26} {ratio(per_round(current, call)):>22} {seconds(current, call, 'call', 0):8.3f}"
                f" {seconds(current, call, 'call', 1):8.3f} {seconds(current, call, 'hash_file', 0):11.3f}")
        if "baseline" in out:
            base = out["baseline"][None]
            walls = [c["figures"][call]["call"][0] / b["figures"][call]["call"][0] for c, b in zip(current, base)]
            cpus = [c["figures"][call]["call"][1] / b["figures"][call]["call"][1] for c, b in zip(current, base)]
            line += f"   {ratio(per_round(base, call)):>23}   {ratio(walls):>22} {ratio(cpus):>22}"
        print(line)
    print(f"\n  lane kernels, {title}: median call/hash_file and GB/s, the chosen one and each forced")
    for call in LANE_CALLS:
        for variant, by_kernel in out.items():
            cells = []
            for kernel in [None, *kernels]:
                runs = by_kernel[kernel]
                cells.append(f"{kernel or 'chosen':<12} {statistics.median(per_round(runs, call)):5.2f}"
                             f" {size / seconds(runs, call, 'call', 0) / 1e9:6.2f}")
            print(f"  {call:<22} {variant:<9} " + "   ".join(cells))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size", default="1G", help="bytes of the test file, e.g. 1G, 1536M (1 to 2 GiB)")
    parser.add_argument("--baseline", default="", help="site directory of a module to compare with")
    parser.add_argument("--cores", choices=["all", "pinned", "both"], default="both")
    parser.add_argument("--pin", default="", help="the CPUs of the pinned setting (2,3, or the first two here)")
    args = parser.parse_args()
    size = parse_size(args.size)
    everywhere = os.sched_getaffinity(0)
    if not args.pin:  # a machine without CPUs 2 and 3 still runs the whole of run_all.py
        args.pin = "2,3" if {2, 3} <= everywhere else ",".join(map(str, sorted(everywhere)[:2]))
    pinned = {int(x) for x in args.pin.split(",")}
    if args.cores != "all" and not pinned <= everywhere:
        sys.exit(f"CPUs {args.pin} are not all among this process's {sorted(everywhere)}: choose others with --pin")
    settings = []
    if args.cores in ("all", "both"):
        settings.append(("all cores", everywhere))
    if args.cores in ("pinned", "both"):
        settings.append((f"pinned to CPUs {args.pin}", pinned))
    variants = {"current": ""}
    if args.baseline:
        variants["baseline"] = os.path.abspath(args.baseline)
    model, has, _ = processor()
    kernels = usable_lane_kernels(has)
    config = prepare(size)
    try:
        print(f"{model}; nproc {os.cpu_count()}, affinity {len(everywhere)} CPUs; {size / MIB:.0f} MiB in {DATA_DIR}; "
              f"{config['objects']} objects for restore_file and verify_objects; lane kernels {', '.join(kernels)}; "
              f"{args.rounds} paired rounds: median (minimum) of per-round ratios, medians of seconds")
        for title, cpus in settings:
            out = run_setting(config, variants, kernels, args.rounds, cpus)
            print_setting(title, out, kernels, size)
    finally:
        shutil.rmtree(config["work"], ignore_errors=True)


if __name__ == "__main__":
    main()

"""Content-defined chunking benchmark; every figure is compared with a peer
measured in the same run, on the same cached file.

  .venv/bin/python bench/bench_cdc.py [--size-mib 1024] [--reps 3]

1. The cutting pass alone (native, from cdc_cut_bench), on one worker
   against pyfastcdc's compiled backend at the same average size and against
   the same reads with every byte through CdcCutter::feed(), and on the
   shared pool against one worker.
2. chunk_and_hash_file and stage_cdc against hash_file of the same file;
   stage_cdc into an empty store in RAM (ORVANE_BENCH_DIR) and on disk, and into a
   store that already holds every chunk.

The data file is random bytes under ORVANE_BENCH_DIR (removed afterwards
unless --keep-data); the RAM store lives there too, the disk store under
build/bench-disk/, and both are always removed.
Times are the best of --reps runs, wall clock; runs of the different cases
alternate so that machine noise hits them alike.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import orvane_core

from common import DATA_DIR, DISK_DIR, MIB, build_native_bench, cached_random_file, report_ratios, timed

MIN, AVG, MAX = 524288, 2097152, 8388608


def wall(fn):
    return timed(fn)[0]


def pyfastcdc_cases(path, memory):
    import pyfastcdc

    backend = pyfastcdc.FastCDC.__module__
    if not backend.startswith("pyfastcdc.cy"):
        sys.exit(f"pyfastcdc's compiled backend is missing ({backend})")
    # Same average, minimum and maximum size (all within its ranges), one
    # mask like ours (no normalized chunking).
    cdc = pyfastcdc.FastCDC(AVG, min_size=MIN, max_size=MAX, normalized_chunking=0)

    def cut_stream():
        with open(path, "rb", buffering=0) as f:
            return sum(1 for _ in cdc.cut_stream(f))

    return {
        "pyfastcdc cut_file (mmap)": lambda: wall(lambda: sum(1 for _ in cdc.cut_file(path))),
        "pyfastcdc cut_stream (readinto)": lambda: wall(cut_stream),
        "pyfastcdc cut_buf, file in memory": lambda: wall(lambda: sum(1 for _ in cdc.cut_buf(memory))),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--keep-data", action="store_true")
    args = ap.parse_args()
    size = args.size_mib * MIB

    os.makedirs(DISK_DIR, exist_ok=True)
    path = cached_random_file(f"cdc-random-{args.size_mib}MiB.bin", size)
    ram_root = tempfile.mkdtemp(prefix="cdc-stores-", dir=DATA_DIR)
    disk_root = tempfile.mkdtemp(prefix="cdc-stores-", dir=DISK_DIR)
    try:
        exe = build_native_bench("cdc_cut_bench")
        digests = {}

        def native(mode):
            def run():
                out = subprocess.run([exe, mode, path, str(MIN), str(AVG), str(MAX)],
                                     check=True, capture_output=True, text=True).stdout
                r = json.loads(out)
                if r["boundaries"]:
                    digests.setdefault(mode, r["boundaries"])
                return r["seconds"]
            return run

        def empty_store(root):
            def run():
                store = os.path.join(root, "empty")
                shutil.rmtree(store, ignore_errors=True)
                if root == disk_root:
                    os.sync()  # no earlier writeback inside the timing
                return wall(lambda: orvane_core.stage_cdc(path, store))
            return run

        full_store = os.path.join(ram_root, "full")
        orvane_core.stage_cdc(path, full_store)
        with open(path, "rb") as f:
            memory = f.read()

        cases = {
            "cutting pass (scan)": native("scan"),
            "cutting pass, one worker (scan1)": native("scan1"),
            "cutting pass (feed loop)": native("feed"),
            **pyfastcdc_cases(path, memory),
            "scan, file in memory": native("memscan"),
            "scan_parallel, file in memory": native("memparallel"),
            "reads alone": native("read"),
            "reads + SHA-256": native("sha256"),
            "hash_file": lambda: wall(lambda: orvane_core.hash_file(path)),
            "chunk_and_hash_file": lambda: wall(lambda: orvane_core.chunk_and_hash_file(path)),
            "stage_cdc, empty store in RAM": empty_store(ram_root),
            "stage_cdc, full store in RAM": lambda: wall(lambda: orvane_core.stage_cdc(path, full_store)),
            "stage_cdc, empty store on disk": empty_store(disk_root),
        }
        best = {name: float("inf") for name in cases}
        for _ in range(args.reps):
            for name, run in cases.items():
                best[name] = min(best[name], run())
        del memory
        assert len(set(digests.values())) == 1, f"scan and feed disagree: {digests}"

        mb = size / 1e6
        print(f"file: {args.size_mib} MiB random, cached; sizes {MIN}/{AVG}/{MAX}; "
              f"SHA-256 backend {orvane_core.hash_backend()}; best of {args.reps}, wall clock")
        for name, s in best.items():
            print(f"  {name:36s} {s:7.3f} s  {mb / s:7.0f} MB/s")
        cut = best["cutting pass, one worker (scan1)"]
        pyfile = min(("pyfastcdc cut_file (mmap)", "pyfastcdc cut_stream (readinto)"), key=best.get)
        h = best["hash_file"]
        ratios = [
            ("feed loop / cutting pass (want >= 3)", best["cutting pass (feed loop)"] / cut),
            (f"{pyfile} / cutting pass (want > 1)", best[pyfile] / cut),
            ("pyfastcdc cut_buf / scan, both in memory", best["pyfastcdc cut_buf, file in memory"]
             / best["scan, file in memory"]),
            ("one worker / cutting pass on the pool", cut / best["cutting pass (scan)"]),
            ("scan / scan_parallel, both in memory", best["scan, file in memory"]
             / best["scan_parallel, file in memory"]),
            ("chunk_and_hash_file / hash_file", best["chunk_and_hash_file"] / h),
            ("stage_cdc, empty RAM store / hash_file (want <= 2.5)", best["stage_cdc, empty store in RAM"] / h),
            ("stage_cdc, full RAM store / hash_file", best["stage_cdc, full store in RAM"] / h),
            ("stage_cdc, empty disk store / hash_file", best["stage_cdc, empty store on disk"] / h),
            ("stage_cdc, empty RAM store / reads + SHA-256",
             best["stage_cdc, empty store in RAM"] / best["reads + SHA-256"]),
        ]
        report_ratios("ratios (same run):", ratios)
    finally:
        shutil.rmtree(ram_root, ignore_errors=True)
        shutil.rmtree(disk_root, ignore_errors=True)
        if not args.keep_data and os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()

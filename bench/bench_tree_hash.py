"""hash_file_tree against hash_file on the same cached file, in one process.

Runs the two alternately so that both see the same machine load, and prints
the median time of each and their ratio (how many times faster the tree hash
is). The test file is random data, created once and then reused.

    .venv/bin/python bench/bench_tree_hash.py [--repeats 7] [--remove]
"""

import argparse
import os
import statistics
import time

import orvane_core

MiB = 1 << 20


def ensure_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        for _ in range(size // (64 * MiB)):
            f.write(os.urandom(64 * MiB))
        f.write(os.urandom(size % (64 * MiB)))
    os.replace(tmp, path)


def timed(fn, *args):
    """Wall time and CPU time (all threads of the process) of one call."""
    cpu = time.process_time()
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start, time.process_time() - cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--path", default="/dev/shm/orvane-bench/tree_hash_1gib.bin")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, default=0, help="num_threads for hash_file_tree (0 = auto)")
    parser.add_argument("--remove", action="store_true", help="delete the cached file afterwards")
    args = parser.parse_args()

    size = args.size_mib * MiB
    ensure_file(args.path, size)
    try:
        # Warm up: page cache, pool, backend selection.
        orvane_core.hash_file(args.path)
        orvane_core.hash_file_tree(args.path, 8388608, args.threads)

        tree, whole = [], []
        for _ in range(args.repeats):
            tree.append(timed(orvane_core.hash_file_tree, args.path, 8388608, args.threads))
            whole.append(timed(orvane_core.hash_file, args.path))

        gib = size / (1 << 30)
        print(f"file {args.path}: {args.size_mib} MiB, backend {orvane_core.hash_backend()}, "
              f"cpus {os.cpu_count()}, pool request {args.threads or 'auto'}, load {os.getloadavg()[0]:.2f}")
        medians = {}
        for name, runs in (("hash_file_tree", tree), ("hash_file", whole)):
            wall = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[1] for r in runs)
            medians[name] = (wall, cpu)
            listing = " ".join(f"{r[0] * 1000:.0f}" for r in runs)
            print(f"{name:15} median {wall * 1000:7.1f} ms wall {cpu * 1000:7.1f} ms cpu "
                  f"{gib / wall:5.2f} GiB/s   runs(ms) {listing}")
        (tw, tc), (ww, wc) = medians["hash_file_tree"], medians["hash_file"]
        print(f"ratio hash_file / hash_file_tree: {ww / tw:.2f}x wall, {wc / tc:.2f}x cpu")
        # On a machine other processes keep busy, the wall ratio understates
        # the speed-up; the CPU ratio shows what the tree hash costs extra.
    finally:
        if args.remove:
            os.remove(args.path)


if __name__ == "__main__":
    main()

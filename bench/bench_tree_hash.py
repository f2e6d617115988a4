"""hash_file_tree against hash_file on the same cached file, in one process.

Runs the two alternately so that both see the same machine load, and prints
the median time of each and their ratio (how many times faster the tree hash
is). The test file is random data, created once and then reused.

    .venv/bin/python bench/bench_tree_hash.py [--repeats 7] [--remove]
"""

import argparse
import os

import orvane_core

from common import GIB, MIB, cached_random_file, compare, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--path", default="tree_hash_1gib.bin", help="data file, relative to ORVANE_BENCH_DIR")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, default=0, help="num_threads for hash_file_tree (0 = auto)")
    parser.add_argument("--remove", action="store_true", help="delete the cached file afterwards")
    args = parser.parse_args()

    size = args.size_mib * MIB
    path = cached_random_file(args.path, size)
    try:
        # Warm up: page cache, pool, backend selection.
        orvane_core.hash_file(path)
        orvane_core.hash_file_tree(path, 8388608, args.threads)

        results = compare([("hash_file_tree", lambda: orvane_core.hash_file_tree(path, 8388608, args.threads)),
                           ("hash_file", lambda: orvane_core.hash_file(path))], repeats=args.repeats)
        report(f"file {path}: {args.size_mib} MiB, backend {orvane_core.hash_backend()}, cpus {os.cpu_count()}, "
               f"pool request {args.threads or 'auto'}, load {os.getloadavg()[0]:.2f}; median of {args.repeats}",
               results, "hash_file", size)
        (tw, tc), (ww, wc) = results["hash_file_tree"], results["hash_file"]
        print(f"ratio hash_file / hash_file_tree: {ww / tw:.2f}x wall, {wc / tc:.2f}x cpu  ({size / GIB:.2f} GiB)")
        # On a machine other processes keep busy, the wall ratio understates
        # the speed-up; the CPU ratio shows what the tree hash costs extra.
    finally:
        if args.remove:
            os.remove(path)


if __name__ == "__main__":
    main()

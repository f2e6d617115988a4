"""compare_metadata and get_file_metadata against a loop of os.stat over the
same 10,000 files, as a caller's change scan of a model cache runs them.

    .venv/bin/python bench/bench_metadata.py [--files 10000] [--repeats 7]
"""
import argparse
import os

import orvane_core

from common import DATA_DIR, compare


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    folder = os.path.join(DATA_DIR, "metadata")
    os.makedirs(folder, exist_ok=True)
    paths = [os.path.join(folder, f"f{i:05d}") for i in range(args.files)]
    for p in paths:
        if not os.path.exists(p):
            with open(p, "wb") as f:
                f.write(b"x")
    known = {p: orvane_core.get_file_metadata(p) for p in paths}

    def stat_loop():
        for p in paths:
            os.stat(p)

    def compare_loop():
        for p in paths:
            m = known[p]
            orvane_core.compare_metadata(p, m["size"], m["mtime_ns"])

    def get_loop():
        for p in paths:
            orvane_core.get_file_metadata(p)

    results = compare([("os.stat loop", stat_loop), ("compare_metadata loop", compare_loop),
                       ("get_file_metadata loop", get_loop)], repeats=args.repeats)
    print(f"\nmetadata over {args.files} files, median of {args.repeats} (per file: wall/{args.files})")
    base = results["os.stat loop"][0]
    for name, (wall, cpu) in results.items():
        print(f"  {name:<24} wall {wall:7.4f} s  cpu {cpu:7.4f} s  {wall / args.files * 1e6:6.2f} us/file"
              f"  ratio vs os.stat: {wall / base:5.2f}")


if __name__ == "__main__":
    main()

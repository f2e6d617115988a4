"""The calls that hash many independent ranges (hash_file_tree chunks,
split_and_hash_safetensors layers, chunk_and_hash_file chunks) against
hash_file on the same cached 1 GiB, and verify_objects against a hashlib loop
over the same objects on two threads.

Paired rounds: in each round every case runs once, one after the other, so
that all see the same machine load; prints the median and the fastest round
of each (wall and CPU) and the ratios. --backend forces a SHA-256 backend
("avx2" stands for processors without the SHA extensions).

    .venv/bin/python bench/bench_multi_stream.py [--rounds 7] [--backend avx2] [--objects 10000]
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import struct
from concurrent.futures import ThreadPoolExecutor

import orvane_core

from common import DATA_DIR, GIB, MIB, cached_random_file, timed

KIB = 1 << 10


def safetensors_of_layers(name, data_path, layer_size):
    """A checkpoint whose data is the cached random file cut into equal layers."""
    path = os.path.join(DATA_DIR, name)
    size = os.path.getsize(data_path)
    header = {f"layer{i}": {"dtype": "U8", "shape": [layer_size], "data_offsets": [off, off + layer_size]}
              for i, off in enumerate(range(0, size, layer_size))}
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    if not os.path.exists(path) or os.path.getsize(path) != 8 + len(text) + size:
        with open(path + ".part", "wb") as out, open(data_path, "rb") as src:
            out.write(struct.pack("<Q", len(text)) + text)
            shutil.copyfileobj(src, out, 64 * MIB)
        os.replace(path + ".part", path)
    with open(path, "rb") as f:
        while f.read(64 * MIB):
            pass
    return path


def object_store(count, seed=1):
    """`count` objects of 4 KiB to 4 MiB (log-uniform sizes), named by their
    hashes; returns the store and the object paths."""
    root = os.path.join(DATA_DIR, f"store-{count}")
    marker = os.path.join(DATA_DIR, f"store-{count}.done")
    rng = random.Random(seed)
    pool = os.urandom(4 * MIB + 8)
    sizes = [int(4 * KIB * 1024 ** rng.random()) for _ in range(count)]
    if not os.path.exists(marker):
        shutil.rmtree(root, ignore_errors=True)
        for i, size in enumerate(sizes):
            data = struct.pack("<Q", i) + pool[8 : size] if size > 8 else pool[:size]
            digest = hashlib.sha256(data).hexdigest()
            os.makedirs(os.path.join(root, digest[:2]), exist_ok=True)
            with open(os.path.join(root, digest[:2], digest[2:]), "wb") as f:
                f.write(data)
        open(marker, "w").close()
    paths = [os.path.join(d, n) for d, _, names in os.walk(root) for n in names]
    for p in paths:
        with open(p, "rb") as f:
            f.read()
    return root, paths


def hashlib_loop(paths, threads=2):
    def one(path):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(MIB):
                h.update(chunk)
        return h.hexdigest() == os.path.basename(os.path.dirname(path)) + os.path.basename(path)

    with ThreadPoolExecutor(threads) as pool:
        return all(pool.map(one, paths, chunksize=16))


def rounds(cases, count):
    """name -> list of (wall, cpu), the cases run in turn within each round."""
    out = {name: [] for name, _ in cases}
    for _ in range(count):
        for name, fn in cases:
            wall, cpu, _ = timed(fn)
            out[name].append((wall, cpu))
    return out


def report(title, results, baseline, size):
    print(f"\n{title}")
    base = results[baseline]
    for name, runs in results.items():
        walls = [w for w, _ in runs]
        cpus = [c for _, c in runs]
        ratios = [b[0] / r[0] for r, b in zip(runs, base)]
        print(f"  {name:<30} wall median {statistics.median(walls):6.3f} s min {min(walls):6.3f} s  "
              f"cpu median {statistics.median(cpus):6.3f} s  {size / statistics.median(walls) / MIB:6.0f} MiB/s  "
              f"{baseline}/this: median {statistics.median(ratios):5.2f}x, fastest {min(b[0] for b in base) / min(walls):5.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--backend", default="auto")
    parser.add_argument("--objects", type=int, default=10000)
    parser.add_argument("--only", choices=["files", "store"], help="run one half")
    parser.add_argument("--remove", action="store_true", help="delete the data afterwards")
    args = parser.parse_args()
    if not orvane_core.set_hash_backend(args.backend):
        raise SystemExit(f"backend {args.backend} not available here")
    header = (f"backend {orvane_core.hash_backend()}, cpus {os.cpu_count()}, load {os.getloadavg()[0]:.2f}, "
              f"{args.rounds} paired rounds")

    if args.only != "store":
        path = cached_random_file("multi_stream_1gib.bin", GIB)
        st = safetensors_of_layers("multi_stream_4mib_layers.safetensors", path, 4 * MIB)
        cases = [
            ("hash_file", lambda: orvane_core.hash_file(path)),
            ("hash_file_tree", lambda: orvane_core.hash_file_tree(path)),
            ("split_and_hash_safetensors", lambda: orvane_core.split_and_hash_safetensors(st)),
            ("chunk_and_hash_file", lambda: orvane_core.chunk_and_hash_file(path)),
        ]
        for _, fn in cases:
            fn()  # warm up
        report(f"1 GiB cached; {header}", rounds(cases, args.rounds), "hash_file", GIB)

    if args.only != "files":
        root, paths = object_store(args.objects)
        total = sum(os.path.getsize(p) for p in paths)
        result = orvane_core.verify_objects(root)
        assert result["damaged"] == [] and result["objects"] == len(paths), result
        assert hashlib_loop(paths)
        cases = [("hashlib loop, 2 threads", lambda: hashlib_loop(paths)),
                 ("verify_objects", lambda: orvane_core.verify_objects(root))]
        report(f"store of {len(paths)} objects, {total / GIB:.2f} GiB cached; {header}",
               rounds(cases, args.rounds), "hashlib loop, 2 threads", total)
        if args.remove:
            shutil.rmtree(root)
            os.remove(os.path.join(DATA_DIR, f"store-{args.objects}.done"))


if __name__ == "__main__":
    main()

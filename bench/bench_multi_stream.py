"""The calls that hash many independent ranges (hash_file_tree chunks,
split_and_hash_safetensors layers, chunk_and_hash_file chunks) against
hash_file on the same cached 1 GiB, and verify_objects against a hashlib loop
over the same objects on two threads.

Paired rounds: in each round every case runs once, one after the other, so
that all see the same machine load; prints the median and the fastest round
of each (wall and CPU) and the ratios. --backend forces a SHA-256 backend
("avx2" stands for processors without the SHA extensions); hashlib then runs
without them too (OpenSSL's OPENSSL_ia32cap), so that the peer is what such
a processor gives.

With --baseline SITE every case also runs against the module found in SITE
(an earlier commit installed with pip --target), in a worker process,
within the same rounds; the per-round ratios baseline/current are printed.

    .venv/bin/python bench/bench_multi_stream.py [--rounds 7] [--backend avx2] [--objects 10000]
                                                 [--baseline SITE]
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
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


def file_cases(module):
    path = cached_random_file("multi_stream_1gib.bin", GIB)
    st = safetensors_of_layers("multi_stream_4mib_layers.safetensors", path, 4 * MIB)
    return [
        ("hash_file", lambda: module.hash_file(path)),
        ("hash_file_tree", lambda: module.hash_file_tree(path)),
        ("split_and_hash_safetensors", lambda: module.split_and_hash_safetensors(st)),
        ("chunk_and_hash_file", lambda: module.chunk_and_hash_file(path)),
    ]


def store_cases(module, root):
    return [("verify_objects", lambda: module.verify_objects(root))]


def worker(backend, store_root):
    """Times the case named on each line of stdin; answers "wall cpu"."""
    if not orvane_core.set_hash_backend(backend):
        raise SystemExit(f"backend {backend} not available in {orvane_core.__file__}")
    cases = dict(store_cases(orvane_core, store_root) if store_root else file_cases(orvane_core))
    for fn in cases.values():
        fn()
    print("ready", flush=True)
    for line in sys.stdin:
        wall, cpu, _ = timed(cases[line.strip()])
        print(wall, cpu, flush=True)


class Baseline:
    """The module at `site`, timed in a worker process of its own."""

    def __init__(self, site, backend, store_root=""):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(site))
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", "--backend", backend,
                                      "--store-root", store_root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                     cwd=os.path.dirname(os.path.abspath(__file__)))
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("baseline worker failed")

    def timed(self, name):
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()
        wall, cpu = map(float, self.proc.stdout.readline().split())
        return wall, cpu

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise SystemExit("baseline worker failed")


def rounds(cases, count, baseline=None):
    """name -> list of (wall, cpu), the cases run in turn within each round;
    with a baseline, each of the module's cases runs there just before it
    runs here, under the name "<name> (baseline)"."""
    out = {}
    for _ in range(count):
        for name, fn in cases:
            if baseline and not name.startswith("hashlib"):
                out.setdefault(name + " (baseline)", []).append(baseline.timed(name))
            wall, cpu, _ = timed(fn)
            out.setdefault(name, []).append((wall, cpu))
    return out


def report(title, results, baseline, size):
    print(f"\n{title}")
    base = results[baseline]
    for name, runs in results.items():
        if name.endswith(" (baseline)"):
            continue
        walls = [w for w, _ in runs]
        cpus = [c for _, c in runs]
        ratios = [b[0] / r[0] for r, b in zip(runs, base)]
        print(f"  {name:<30} wall median {statistics.median(walls):6.3f} s min {min(walls):6.3f} s  "
              f"cpu median {statistics.median(cpus):6.3f} s  {size / statistics.median(walls) / MIB:6.0f} MiB/s  "
              f"{baseline}/this: median {statistics.median(ratios):5.2f}x, fastest {min(b[0] for b in base) / min(walls):5.2f}x")
    for name, runs in results.items():
        if not name.endswith(" (baseline)"):
            continue
        mine = results[name[: -len(" (baseline)")]]
        walls = [b[0] / m[0] for m, b in zip(mine, runs)]
        cpus = [b[1] / m[1] for m, b in zip(mine, runs)]
        print(f"  {name:<41} baseline/current: wall median {statistics.median(walls):5.2f}x "
              f"(min {min(walls):5.2f}x), cpu median {statistics.median(cpus):5.2f}x")


def without_sha_extensions(backend):
    """Re-runs this script with OpenSSL's SHA extension path off when our
    backend is forced to one without them, so hashlib is the peer such a
    processor gives; returns the note for the header."""
    if backend in ("auto", "sha-ni") or os.uname().machine not in ("x86_64", "i686"):
        return ""
    if os.environ.get("OPENSSL_ia32cap") != ":~0x20000000":
        env = dict(os.environ, OPENSSL_ia32cap=":~0x20000000")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    return ", hashlib without the SHA extensions"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--backend", default="auto")
    parser.add_argument("--objects", type=int, default=10000)
    parser.add_argument("--only", choices=["files", "store"], help="run one half")
    parser.add_argument("--remove", action="store_true", help="delete the data afterwards")
    parser.add_argument("--baseline", default="", help="site directory of a module to compare with")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--store-root", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.backend, args.store_root)
    note = without_sha_extensions(args.backend)
    if not orvane_core.set_hash_backend(args.backend):
        raise SystemExit(f"backend {args.backend} not available here")
    header = (f"backend {orvane_core.hash_backend()}{note}, cpus {os.cpu_count()}, load {os.getloadavg()[0]:.2f}, "
              f"{args.rounds} paired rounds")

    if args.only != "store":
        cases = file_cases(orvane_core)
        for _, fn in cases:
            fn()  # warm up
        baseline = Baseline(args.baseline, args.backend) if args.baseline else None
        results = rounds(cases, args.rounds, baseline)
        if baseline:
            baseline.close()
        report(f"1 GiB cached; {header}", results, "hash_file", GIB)

    if args.only != "files":
        root, paths = object_store(args.objects)
        total = sum(os.path.getsize(p) for p in paths)
        result = orvane_core.verify_objects(root)
        assert result["damaged"] == [] and result["objects"] == len(paths), result
        assert hashlib_loop(paths)
        cases = [("hashlib loop, 2 threads", lambda: hashlib_loop(paths))] + store_cases(orvane_core, root)
        baseline = Baseline(args.baseline, args.backend, root) if args.baseline else None
        results = rounds(cases, args.rounds, baseline)
        if baseline:
            baseline.close()
        report(f"store of {len(paths)} objects, {total / GIB:.2f} GiB cached; {header}", results,
               "hashlib loop, 2 threads", total)
        if args.remove:
            shutil.rmtree(root)
            os.remove(os.path.join(DATA_DIR, f"store-{args.objects}.done"))


if __name__ == "__main__":
    main()

"""Staging and whole-file hashing against the hashlib file loop, same run.

Every figure is a call's time divided by the time of the hashlib file loop
(hashlib.sha256, 1 MiB readinto) over the same cached file, run in the same
interpreter just before the call (this machine's speed drifts by more than
the figures measure); the median over rounds is printed with the CPU time
beside it. Files are 1 GiB in DATA_DIR (/dev/shm), the store too.

  stage_safetensors / restage   into an empty store / a full one
  stage_cdc / restage           the same, default chunk sizes
  ... (1 thread)                the same after set_max_threads(1)
  hash_file                     on the random file
  hash_bytes 256 MiB            against hashlib.sha256(buf) on the same bytes

With --baseline SITE, the same cases also run against the module found in
SITE (e.g. a build of an earlier commit installed with pip --target), round
after round with the current one, so the two can be compared.

    .venv/bin/python bench/bench_staging.py [--repeats 5] [--baseline SITE] [--no-single-thread]
"""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys

from common import DATA_DIR, GIB, MIB, cached_random_file

HERE = os.path.dirname(os.path.abspath(__file__))


def checkpoint(random_path, size=GIB):
    """`size` bytes (1 GiB) of layers of 4 and 12 MiB, and two of 150 MiB
    (above the 32 MiB cap), holding the random file's bytes, which must be
    as many."""
    name = "staging-1g.safetensors" if size == GIB else f"staging-{size}.safetensors"
    path = os.path.join(DATA_DIR, name)
    if os.path.exists(path):
        return path
    sizes = [min(150 * MIB, size // 2)]
    while sum(sizes) < size - 170 * MIB:
        sizes += [4 * MIB] * 4 + [12 * MIB] * 3
    sizes.append(size - sum(sizes))
    header, pos = {}, 0
    for i, n in enumerate(sizes):
        header[f"layer.{i}"] = {"dtype": "U8", "shape": [n], "data_offsets": [pos, pos + n]}
        pos += n
    text = json.dumps(header).encode()
    with open(path + ".part", "wb") as out, open(random_path, "rb") as src:
        out.write(struct.pack("<Q", len(text)) + text)
        while block := src.read(64 * MIB):
            out.write(block)
    os.replace(path + ".part", path)
    return path


CHILD = r"""
import hashlib, json, os, resource, shutil, sys, time
site, random_path, st_path, store, thread_settings = sys.argv[1:6]
if site:
    sys.path.insert(0, site)
import orvane_core

def cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime

def timed(fn):
    c0, t0 = cpu(), time.perf_counter()
    fn()
    return time.perf_counter() - t0, cpu() - c0

def hashlib_loop(path):
    def run():
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        h = hashlib.sha256()
        with open(path, "rb", buffering=0) as f:
            while n := f.readinto(buf):
                h.update(view[:n])
    return run

def empty_store():
    shutil.rmtree(store, ignore_errors=True)

with open(random_path, "rb") as f:
    buf = f.read(256 << 20)
PEER_RUNS = {"st": hashlib_loop(st_path), "random": hashlib_loop(random_path),
             "buf": lambda: hashlib.sha256(buf).hexdigest()}

# Each case runs right after its peer, so that the machine's drift between
# the two is as small as it can be; the ratio is taken per pair.
out = {}
def case(name, fn, peer, setup=None):
    if setup:
        setup()
    peer_wall, _ = timed(PEER_RUNS[peer])
    out[name] = timed(fn) + (peer_wall,)

for threads in json.loads(thread_settings):
    orvane_core.set_max_threads(threads)
    tag = "" if threads == 0 else " (1 thread)"
    case("stage_safetensors" + tag, lambda: orvane_core.stage_safetensors(st_path, store), "st", empty_store)
    case("restage_safetensors" + tag, lambda: orvane_core.stage_safetensors(st_path, store), "st")
    case("stage_cdc" + tag, lambda: orvane_core.stage_cdc(random_path, store), "random", empty_store)
    case("restage_cdc" + tag, lambda: orvane_core.stage_cdc(random_path, store), "random")
orvane_core.set_max_threads(0)
empty_store()
case("hash_file", lambda: orvane_core.hash_file(random_path), "random")
case("hash_bytes 256 MiB", lambda: orvane_core.hash_bytes(buf), "buf")
print(json.dumps(out))
"""

PEERS = {
    "stage_safetensors": "hashlib loop (safetensors file)",
    "restage_safetensors": "hashlib loop (safetensors file)",
    "stage_cdc": "hashlib loop (random file)",
    "restage_cdc": "hashlib loop (random file)",
    "hash_file": "hashlib loop (random file)",
    "hash_bytes 256 MiB": "hashlib.sha256(buf) 256 MiB",
}


def peer_of(name):
    return PEERS[name.replace(" (1 thread)", "")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--baseline", default="", help="site directory of a module to compare with")
    parser.add_argument("--no-single-thread", action="store_true", help="skip the set_max_threads(1) cases")
    args = parser.parse_args()
    thread_settings = json.dumps([0] if args.no_single_thread else [0, 1])
    random_path = cached_random_file()
    st_path = checkpoint(random_path)
    with open(st_path, "rb") as f:  # warm the cache
        while f.read(64 * MIB):
            pass
    variants = {"current": ""}
    if args.baseline:
        variants["baseline"] = os.path.abspath(args.baseline)
    rounds = {v: [] for v in variants}
    for round_no in range(args.repeats):
        # Alternate which module goes first, so neither always meets the same drift.
        order = list(variants.items())
        for variant, site in order[round_no % 2:] + order[:round_no % 2]:
            store = os.path.join(DATA_DIR, "staging-store")
            proc = subprocess.run([sys.executable, "-c", CHILD, site, random_path, st_path, store, thread_settings],
                                  capture_output=True, text=True, check=True, cwd=HERE)
            rounds[variant].append(json.loads(proc.stdout))
    for variant, runs in rounds.items():
        print(f"\n{variant} module: median of {args.repeats} rounds; ratio = wall / wall of the peer run just before it;"
              " fastest = fastest call / fastest peer run (drift only ever adds time)")
        for name in runs[0]:
            wall = statistics.median(r[name][0] for r in runs)
            cpu = statistics.median(r[name][1] for r in runs)
            peer_wall = statistics.median(r[name][2] for r in runs)
            ratio = statistics.median(r[name][0] / r[name][2] for r in runs)
            fastest = min(r[name][0] for r in runs) / min(r[name][2] for r in runs)
            print(f"  {name:<34} wall {wall:7.3f} s  cpu {cpu:7.3f} s  x{ratio:5.2f} (fastest x{fastest:5.2f})"
                  f" of {peer_of(name)} (run just before it: {peer_wall:.3f} s)")
    if args.baseline:
        print("\ncurrent / baseline, per-round ratios: median (min)")
        for name in rounds["current"][0]:
            walls = [c[name][0] / b[name][0] for c, b in zip(rounds["current"], rounds["baseline"])]
            cpus = [c[name][1] / b[name][1] for c, b in zip(rounds["current"], rounds["baseline"])]
            print(f"  {name:<34} wall x{statistics.median(walls):6.3f} ({min(walls):6.3f})"
                  f"  cpu x{statistics.median(cpus):6.3f} ({min(cpus):6.3f})")


if __name__ == "__main__":
    main()

"""Load test: several processes with several threads each stage, hash and
re-stage overlapping checkpoints into one object store while the shared pool
is resized and released between calls. Afterwards every object is re-hashed
against its name and no temporary file may remain.

    python scripts/stress.py [--seconds 60] [--processes 8] [--threads 8]
"""
import argparse
import hashlib
import multiprocessing
import os
import random
import shutil
import sys
import tempfile
import threading
import time

import numpy as np
from safetensors.numpy import save_file

import orvane_core

MIB = 1 << 20
CDC_SIZES = (64 * 1024, 256 * 1024, 1 * MIB)


def make_checkpoints(root):
    """Safetensors files that share some layers, and opaque files that share
    long runs of bytes, so that writers race on the same objects."""
    rng = np.random.default_rng(5)
    shared = {f"shared.{i}": rng.standard_normal(64 * 1024 * (i + 1), dtype=np.float32) for i in range(4)}
    files = {"safetensors": [], "opaque": []}
    for k in range(4):
        own = {f"own.{k}.{i}": rng.standard_normal(32 * 1024 * (i + 1), dtype=np.float32) for i in range(6)}
        own["empty"] = np.zeros((0,), dtype=np.float32)
        path = os.path.join(root, f"model{k}.safetensors")
        save_file({**shared, **own}, path)
        files["safetensors"].append(path)
    base = rng.integers(0, 256, 12 * MIB, dtype=np.uint8).tobytes()
    for k in range(3):
        path = os.path.join(root, f"blob{k}.ckpt")
        with open(path, "wb") as f:
            f.write(base[: k * 100000] + os.urandom(1000 * k) + base[k * 100000 :])
        files["opaque"].append(path)
    return files


def expected_results(files):
    out = {}
    for path in files["safetensors"] + files["opaque"]:
        with open(path, "rb") as f:
            out[path] = hashlib.sha256(f.read()).hexdigest()
    return out


def worker_thread(seed, files, expected, store, deadline, stats, errors, lock):
    rng = random.Random(seed)
    calls = staged = read = 0
    while time.monotonic() < deadline:
        try:
            op = rng.randrange(8)
            if op == 0 or op == 1:
                path = rng.choice(files["safetensors"])
                cap = rng.choice([0, 128 * 1024, 33554432])
                r = orvane_core.stage_safetensors(path, store, cap)
                assert r["whole_hash"] == expected[path]
                staged += r["bytes_written"]
                read += os.path.getsize(path)
            elif op == 2 or op == 3:
                path = rng.choice(files["opaque"])
                r = orvane_core.stage_cdc(path, store, *CDC_SIZES)
                assert r["whole_hash"] == expected[path]
                staged += r["bytes_written"]
                read += os.path.getsize(path)
            elif op == 4:
                path = rng.choice(files["safetensors"] + files["opaque"])
                assert orvane_core.hash_file(path) == expected[path]
            elif op == 5:
                path = rng.choice(files["safetensors"])
                layers = orvane_core.split_and_hash_safetensors(path)
                assert layers[0]["name"] == "__header__"
            elif op == 6:
                path = rng.choice(files["opaque"])
                chunks = orvane_core.chunk_and_hash_file(path, *CDC_SIZES)
                assert sum(c["size"] for c in chunks) == os.path.getsize(path)
            else:
                path = rng.choice(files["opaque"])
                orvane_core.hash_file_tree(path, 65536, rng.choice([0, 1, 3]))
            calls += 1
            if rng.random() < 0.05:
                orvane_core.release_pool()
            elif rng.random() < 0.05:
                orvane_core.set_max_threads(rng.randrange(-1, 6))
        except Exception as e:  # every failure is a finding
            with lock:
                errors.append(f"{type(e).__name__}: {e}")
            return
    with lock:
        stats["calls"] += calls
        stats["staged"] += staged
        stats["read"] += read


def worker_process(index, threads, files, expected, store, seconds, queue):
    deadline = time.monotonic() + seconds
    stats = {"calls": 0, "staged": 0, "read": 0}
    errors = []
    lock = threading.Lock()
    pool = [threading.Thread(target=worker_thread,
                             args=(index * 1000 + t, files, expected, store, deadline, stats, errors, lock))
            for t in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    queue.put((stats, errors))


def verify_store(store):
    objects = temps = bad = 0
    for directory, _, names in os.walk(store):
        for name in names:
            path = os.path.join(directory, name)
            if ".tmp." in name or name.startswith(".stage-tmp."):
                temps += 1
                continue
            objects += 1
            object_id = os.path.basename(directory) + name
            if orvane_core.hash_file(path) != object_id:
                bad += 1
    return objects, temps, bad


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args(argv)

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root = tempfile.mkdtemp(prefix="orvane-stress-", dir=base)
    try:
        files = make_checkpoints(root)
        expected = expected_results(files)
        store = os.path.join(root, "objects")
        ctx = multiprocessing.get_context("spawn")
        queue = ctx.Queue()
        procs = [ctx.Process(target=worker_process,
                             args=(i, args.threads, files, expected, store, args.seconds, queue))
                 for i in range(args.processes)]
        start = time.monotonic()
        for p in procs:
            p.start()
        results = [queue.get(timeout=args.seconds + 600) for _ in procs]
        for p in procs:
            p.join()
        elapsed = time.monotonic() - start
        calls = sum(s["calls"] for s, _ in results)
        staged = sum(s["staged"] for s, _ in results)
        read = sum(s["read"] for s, _ in results)
        errors = [e for _, errs in results for e in errs]
        crashed = [p.exitcode for p in procs if p.exitcode != 0]
        objects, temps, bad = verify_store(store)
        print(f"stress: {args.processes} processes x {args.threads} threads, {elapsed:.1f} s: {calls} calls, "
              f"{read / MIB:.0f} MiB staged ({staged / MIB:.1f} MiB new objects), {objects} objects re-hashed, {bad} wrong, "
              f"{temps} temporary files left, {len(errors)} failed calls, {len(crashed)} crashed processes")
        for e in errors[:10]:
            print("  failure:", e)
        ok = not errors and not crashed and bad == 0 and temps == 0 and calls > 0
        print("stress:", "ok" if ok else "FAILED")
        return 0 if ok else 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

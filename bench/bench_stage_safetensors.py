"""Fused safetensors staging against its peers, in the same run.

Builds a ~1 GiB checkpoint of realistic layer sizes under ORVANE_BENCH_DIR
(RAM by default, so it is cached), then times, with the store there and on
disk (build/bench-disk/):

  stage      stage_safetensors into an empty store
  restage    stage_safetensors again, every object already stored
  hash_file  hash_file of the same checkpoint
  3-step     what a caller does without the fused call: hash_file, then
             split_and_hash_safetensors, then a Python pass that reads each
             layer and writes and renames its object

Wall time (time.perf_counter) and CPU time (user+sys of all threads,
resource.getrusage) of each; ratios against hash_file and the 3-step path.

Everything runs twice: with the installed module, which flushes every object
to stable storage before the rename that publishes it, and with a second
build of the same sources configured with -DORVANE_DURABLE_PUBLISH=OFF (built
into build/bench-nodurable/ at every run, incrementally). The flush is a build option, not a runtime
switch, so no shipped module can be talked out of it.

  .venv/bin/python bench/bench_stage_safetensors.py [--reps 3] [--disk-reps 1]
"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

from common import DATA_DIR, DISK_DIR, MIB, ROOT, timed

RAM_DIR = os.path.join(DATA_DIR, "safetensors")
STORE_DISK_DIR = os.path.join(DISK_DIR, "safetensors")
NODURABLE_SITE = os.path.join(ROOT, "build", "bench-nodurable", "site")
CAP = 33554432


def layer_plan():
    """(name, dtype, shape) of a small decoder-style model, ~1 GiB in bf16."""
    layers = [("model.embed_tokens.weight", "BF16", [38400, 2048])]  # 150 MiB, above the cap
    for b in range(12):
        p = f"model.layers.{b}."
        for n in ("q", "k", "v", "o"):
            layers.append((p + f"self_attn.{n}_proj.weight", "BF16", [1024, 2048]))  # 4 MiB
            layers.append((p + f"self_attn.{n}_proj.bias", "BF16", [2048 if n == "o" else 1024]))
        for n in ("gate", "up", "down"):
            layers.append((p + f"mlp.{n}_proj.weight", "BF16", [3072, 2048]))  # 12 MiB
        layers.append((p + "input_layernorm.weight", "F32", [2048]))
        layers.append((p + "post_attention_layernorm.weight", "F32", [2048]))
    layers.append(("model.extra_experts.0.weight", "BF16", [12288, 2048]))  # 48 MiB, above the cap
    layers.append(("model.extra_experts.1.weight", "BF16", [12288, 2048]))
    layers.append(("model.norm.weight", "F32", [2048]))
    layers.append(("lm_head.weight", "BF16", [38400, 2048]))  # 150 MiB, above the cap
    return layers


def write_checkpoint(path):
    import numpy as np

    sizes = {"BF16": 2, "F32": 4}
    header, offset, plan = {"__metadata__": {"format": "pt"}}, 0, layer_plan()
    for name, dtype, shape in plan:
        n = sizes[dtype]
        for s in shape:
            n *= s
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + n]}
        offset += n
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    rng = np.random.default_rng(20240611)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for name, _, _ in plan:
            start, end = header[name]["data_offsets"]
            left = end - start
            while left:
                n = min(left, 16 * MIB)
                f.write(rng.bytes(n))
                left -= n
    return plan, header


def build_nodurable():
    # Incremental: the build directory persists, so unchanged sources cost little.
    print("building the module without the flush ...", flush=True)
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-q", "--upgrade",
         "--target", NODURABLE_SITE,
         "-C", "cmake.define.ORVANE_DURABLE_PUBLISH=OFF",
         "-C", "build-dir=" + os.path.join(ROOT, "build", "bench-nodurable", "cmake"),
         ROOT],
        check=True,
    )


# ---------------------------------------------------------------- child side


def three_step(oc, path, objects, durable):
    """hash_file, split_and_hash_safetensors, then a Python write pass."""
    whole = oc.hash_file(path)
    parts = oc.split_and_hash_safetensors(path)
    written = 0
    with open(path, "rb") as f:
        for p in parts:
            digest = p["hash"]
            shard = os.path.join(objects, digest[:2])
            final = os.path.join(shard, digest[2:])
            f.seek(p["offset"])
            data = f.read(p["size"])
            if os.path.exists(final):
                continue
            os.makedirs(shard, exist_ok=True)
            tmp = os.path.join(shard, f"py.tmp.{os.getpid()}.{time.monotonic_ns()}")
            with open(tmp, "wb") as out:
                out.write(data)
                if durable:
                    out.flush()
                    os.fdatasync(out.fileno())
            os.replace(tmp, final)
            written += p["size"]
    return whole, written


def child(args):
    import orvane_core as oc

    results = {"module": oc.__file__, "backend": oc.hash_backend()}
    for label, store_root, reps in (("shm", RAM_DIR, args.reps), ("disk", STORE_DISK_DIR, args.disk_reps)):
        if reps == 0:
            continue
        objects = os.path.join(store_root, "objects")
        rows = {k: [] for k in ("stage", "restage", "hash_file", "3-step")}
        for _ in range(reps):
            shutil.rmtree(objects, ignore_errors=True)
            os.sync()
            w, c, r = timed(lambda: oc.stage_safetensors(args.path, objects))
            assert r["bytes_written"] > 0
            rows["stage"].append((w, c))
            w, c, r = timed(lambda: oc.stage_safetensors(args.path, objects))
            assert r["bytes_written"] == 0
            rows["restage"].append((w, c))
            shutil.rmtree(objects, ignore_errors=True)
            os.sync()
            rows["3-step"].append(timed(lambda: three_step(oc, args.path, objects, args.durable))[:2])
            rows["hash_file"].append(timed(lambda: oc.hash_file(args.path))[:2])
        shutil.rmtree(objects, ignore_errors=True)
        results[label] = {k: [statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)]
                          for k, v in rows.items()}
    print(json.dumps(results))


# --------------------------------------------------------------- parent side


def run_variant(args, durable):
    env = dict(os.environ)
    if not durable:
        env["PYTHONPATH"] = NODURABLE_SITE + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, __file__, "--child", "--path", args.path, "--reps", str(args.reps),
           "--disk-reps", str(args.disk_reps)] + (["--durable"] if durable else [])
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def report(name, res, size):
    print(f"\n== {name}  ({res['backend']}, {os.path.relpath(res['module'], ROOT)})")
    for label in ("shm", "disk"):
        if label not in res:
            continue
        rows = res[label]
        hw, hc = rows["hash_file"]
        print(f"  store on {'ORVANE_BENCH_DIR' if label == 'shm' else 'disk'}:")
        print(f"    {'':10} {'wall s':>8} {'cpu s':>8} {'GiB/s':>7} {'wall/hash_file':>15} {'cpu/3-step':>11}")
        for k in ("stage", "restage", "hash_file", "3-step"):
            w, c = rows[k]
            print(f"    {k:10} {w:8.3f} {c:8.3f} {size / w / 2**30:7.2f} {w / hw:15.2f} {c / rows['3-step'][1]:11.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--durable", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--path", default=os.path.join(RAM_DIR, "model.safetensors"))
    ap.add_argument("--reps", type=int, default=3, help="runs per figure with the store in ORVANE_BENCH_DIR (median)")
    ap.add_argument("--disk-reps", type=int, default=1, help="runs per figure with the store on disk")
    ap.add_argument("--keep", action="store_true", help="keep the checkpoint afterwards")
    args = ap.parse_args()
    if args.child:
        return child(args)

    build_nodurable()
    os.makedirs(RAM_DIR, exist_ok=True)
    os.makedirs(STORE_DISK_DIR, exist_ok=True)
    try:
        if not os.path.exists(args.path):
            plan, header = write_checkpoint(args.path)
            big = sum(1 for n, _, _ in plan if header[n]["data_offsets"][1] - header[n]["data_offsets"][0] > CAP)
            print(f"checkpoint: {len(plan)} layers, {big} above the 32 MiB cap")
        size = os.path.getsize(args.path)
        print(f"checkpoint {args.path}: {size / 2**30:.2f} GiB")
        durable = run_variant(args, True)
        fast = run_variant(args, False)
        report("flush before rename (shipped build)", durable, size)
        report("no flush (ORVANE_DURABLE_PUBLISH=OFF)", fast, size)
        print("\nratios (targets: stage <= 2.3 x hash_file wall, restage <= 2.2 x, stage cpu < 3-step cpu):")
        for name, res in (("flush", durable), ("no flush", fast)):
            for label in ("shm", "disk"):
                if label not in res:
                    continue
                r = res[label]
                print(f"  {name:8} {label:4}: stage/hash_file {r['stage'][0] / r['hash_file'][0]:.2f}  "
                      f"restage/hash_file {r['restage'][0] / r['hash_file'][0]:.2f}  "
                      f"stage cpu/3-step cpu {r['stage'][1] / r['3-step'][1]:.2f}  "
                      f"stage wall/3-step wall {r['stage'][0] / r['3-step'][0]:.2f}")
        for label in ("shm", "disk"):
            if label in durable and label in fast:
                print(f"  cost of the flush, {label}: stage wall x{durable[label]['stage'][0] / fast[label]['stage'][0]:.2f}"
                      f", 3-step wall x{durable[label]['3-step'][0] / fast[label]['3-step'][0]:.2f}")
    finally:
        if not args.keep:
            shutil.rmtree(RAM_DIR, ignore_errors=True)
        shutil.rmtree(STORE_DISK_DIR, ignore_errors=True)


if __name__ == "__main__":
    main()

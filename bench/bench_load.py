"""load_safetensors against its peers, in memory, in paired rounds.

Two checkpoints of about 1 GiB under ORVANE_BENCH_DIR (RAM by default):
"even", 128 tensors of 8 MiB, and "transformer", shaped like a decoder (two
150 MiB embeddings, 12 blocks of 4 and 12 MiB matrices, small biases and
norms). Each is staged by layers (stage_safetensors) and by CDC (stage_cdc,
default sizes) into a store of its own. In every round, one after the other:

  load         load_safetensors of the layer staging, verify=True
  unverified   the same with verify=False
  load cdc     load_safetensors of the CDC staging, verify=True
  (a)          verify_objects over the layer staging's store (the same objects)
  (b)          safetensors.numpy.load_file of the original file
  (c)          restore_file of the layer staging, then (b) on the restored file
  (d)          the straightforward Python loader: mmap each object of the
               layer staging, hashlib.sha256 over it in a thread pool of as
               many threads as the module's pool, numpy.frombuffer

Printed per checkpoint: the median and the minimum of the per-round ratios,
and the medians of wall and CPU seconds (user + system of all threads) of
every case, with the direct compaction stalls the kernel charged to it
(/proc/vmstat's compact_stall: allocating huge pages out of fragmented
memory). Between cases, untimed, each case's memory is given back (its
result dropped, the collector run, the C heap trimmed, the restored file
removed), so that no case pays for the pages of the one before. The module's
pool has as many threads as the process may use CPUs; run it pinned too:

    .venv/bin/python bench/bench_load.py [--rounds 7]
    taskset -c 2,3 .venv/bin/python bench/bench_load.py
"""
import argparse
import concurrent.futures
import ctypes
import ctypes.util
import gc
import hashlib
import json
import mmap
import os
import shutil
import statistics
import struct

import numpy as np
from safetensors.numpy import load_file

import orvane_core
from common import DATA_DIR, MIB, timed

HERE = os.path.join(DATA_DIR, "load")


def even_plan():
    return [(f"model.layers.{i}.weight", "U8", [8 * MIB]) for i in range(128)]


def transformer_plan():
    """(name, dtype, shape): a few large embeddings and many small tensors."""
    plan = [("model.embed_tokens.weight", "F16", [38400, 2048])]
    for b in range(12):
        p = f"model.layers.{b}."
        for n in ("q", "k", "v", "o"):
            plan.append((p + f"self_attn.{n}_proj.weight", "F16", [1024, 2048]))
            plan.append((p + f"self_attn.{n}_proj.bias", "F16", [1024]))
        for n in ("gate", "up", "down"):
            plan.append((p + f"mlp.{n}_proj.weight", "F16", [3072, 2048]))
        plan.append((p + "input_layernorm.weight", "F32", [2048]))
        plan.append((p + "post_attention_layernorm.weight", "F32", [2048]))
    plan.append(("model.norm.weight", "F32", [2048]))
    plan.append(("lm_head.weight", "F16", [38400, 2048]))
    return plan


SIZES = {"U8": 1, "F16": 2, "F32": 4}


def write_checkpoint(path, plan):
    """A safetensors file of random bytes laid out as `plan`, made once."""
    if os.path.exists(path):
        return
    header, offset = {}, 0
    for name, dtype, shape in plan:
        size = SIZES[dtype] * int(np.prod(shape))
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    rng = np.random.default_rng(1)
    with open(path + ".part", "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for name, dtype, shape in plan:
            start, end = header[name]["data_offsets"]
            f.write(rng.integers(0, 256, end - start, dtype=np.uint8).tobytes())
    os.replace(path + ".part", path)


def staged(path, kind):
    """(parts, store) of `path` staged as `kind`, made once per run."""
    store = os.path.join(HERE, os.path.basename(path) + "." + kind)
    shutil.rmtree(store, ignore_errors=True)
    stage = orvane_core.stage_safetensors if kind == "layers" else orvane_core.stage_cdc
    return stage(path, store)["parts"], store


def _malloc_trim():
    """glibc's malloc_trim, or None: freed arrays the C heap keeps go back to the system."""
    name = ctypes.util.find_library("c")
    try:
        return ctypes.CDLL(name).malloc_trim if name else None
    except (OSError, AttributeError):
        return None


MALLOC_TRIM = _malloc_trim()


def give_back():
    """Returns what the last case freed: Python objects, then the C heap's free pages."""
    gc.collect()
    if MALLOC_TRIM is not None:
        MALLOC_TRIM(0)


def compact_stalls():
    """The kernel's count of direct compactions so far (0 where there is none)."""
    try:
        with open("/proc/vmstat") as f:
            for line in f:
                if line.startswith("compact_stall "):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def python_loader(parts, store, threads):
    """mmap each object, hash it with hashlib in a thread pool, hand out arrays."""
    header = next(p for p in parts if p["offset"] == 0)
    with open(os.path.join(store, header["hash"][:2], header["hash"][2:]), "rb") as f:
        raw = f.read()
    meta = json.loads(raw[8:])
    meta.pop("__metadata__", None)
    by_offset = {p["offset"]: p for p in parts}
    start = len(raw)

    def one(item):
        name, t = item
        part = by_offset[start + t["data_offsets"][0]]
        with open(os.path.join(store, part["hash"][:2], part["hash"][2:]), "rb") as f:
            m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_COPY)
        if hashlib.sha256(m).hexdigest() != part["hash"]:
            raise RuntimeError("damaged " + part["hash"])
        return name, np.frombuffer(m, dtype=t["dtype"].replace("U8", "u1").replace("F16", "f2").replace("F32", "f4"))

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return dict(pool.map(one, meta.items()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    cpus = len(os.sched_getaffinity(0))
    orvane_core.set_max_threads(min(cpus, 16))
    threads = orvane_core.get_max_threads()
    os.makedirs(HERE, exist_ok=True)
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    print(f"{model}, {cpus} CPUs usable, pool of {threads}, backend {orvane_core.hash_backend()}, "
          f"{args.rounds} paired rounds, in {DATA_DIR}")
    for label, plan in (("even 8 MiB", even_plan()), ("transformer", transformer_plan())):
        path = os.path.join(HERE, label.split()[0] + ".safetensors")
        write_checkpoint(path, plan)
        layers, layer_store = staged(path, "layers")
        cdc, cdc_store = staged(path, "cdc")
        restored = os.path.join(HERE, "restored.safetensors")
        size = os.path.getsize(path)

        def restore_then_load():
            orvane_core.restore_file(layers, layer_store, restored)
            return load_file(restored)

        def after(name):
            give_back()
            if name == "(c) restore + load_file":
                # Its pages would lie among the next cases' fresh memory.
                os.remove(restored)

        cases = {
            "load": lambda: orvane_core.load_safetensors(layers, layer_store),
            "unverified": lambda: orvane_core.load_safetensors(layers, layer_store, verify=False),
            "load cdc": lambda: orvane_core.load_safetensors(cdc, cdc_store),
            "(a) verify_objects": lambda: orvane_core.verify_objects(layer_store),
            "(b) load_file": lambda: load_file(path),
            "(c) restore + load_file": restore_then_load,
            "(d) Python mmap+hashlib": lambda: python_loader(layers, layer_store, threads),
        }
        for name, fn in cases.items():  # once, untimed: the pool, the page cache
            fn()
            after(name)
        walls = {name: [] for name in cases}
        cpu_times = {name: [] for name in cases}
        stalls = {name: [] for name in cases}
        for _ in range(args.rounds):
            for name, fn in cases.items():
                before = compact_stalls()
                wall, cpu, out = timed(fn)
                stalls[name].append(compact_stalls() - before)
                del out
                after(name)
                walls[name].append(wall)
                cpu_times[name].append(cpu)
        print(f"\n{label}: {size / MIB:.0f} MiB, {len(layers)} layer objects, {len(cdc)} CDC objects")
        for name in cases:
            wall = statistics.median(walls[name])
            print(f"  {name:<26} wall {wall * 1000:8.1f} ms  cpu {statistics.median(cpu_times[name]) * 1000:8.1f} ms  "
                  f"{size / wall / 1e9:6.2f} GB/s  stalls {statistics.median(stalls[name]):5.0f}")

        def ratio(text, top, bottom):
            r = [t / b for t, b in zip(walls[top], walls[bottom])]
            print(f"  {text:<44} median {statistics.median(r):5.2f}  min {min(r):5.2f}")

        ratio("load / (a)                   (aim <= 1.15)", "load", "(a) verify_objects")
        ratio("(b) / load                   (aim >= 2)", "(b) load_file", "load")
        ratio("(c) / load                   (aim >= 4)", "(c) restore + load_file", "load")
        ratio("(b) / unverified             (aim >= 10)", "(b) load_file", "unverified")
        ratio("(d) / load                   (aim >= 1.3 on 2)", "(d) Python mmap+hashlib", "load")
        ratio("load cdc / load              (aim <= 1.5)", "load cdc", "load")
        shutil.rmtree(layer_store)
        shutil.rmtree(cdc_store)


if __name__ == "__main__":
    main()

"""The module's main job on generated samples: stage a safetensors checkpoint
and an opaque checkpoint into a fresh object store, twice, and show what was
stored and what was deduplicated; then the round trip back: stage again
(every part reused), restore, compare with the original, load the
safetensors checkpoint straight out of the store, verify the store."""
import filecmp
import os
import tempfile
import time

import numpy as np
from safetensors.numpy import load_file, save_file

import orvane_core

MIB = 1 << 20


def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files)


def summary(label, result, seconds):
    total = sum(p["size"] for p in result["parts"])
    reused = sum(1 for p in result["parts"] if not p["written"])
    print(f"  {label}: {len(result['parts'])} parts, {result['bytes_written']:,} of {total:,} bytes written, "
          f"{reused} parts already stored, dedup {1 - result['bytes_written'] / max(total, 1):.1%}, "
          f"{total / seconds / MIB:.0f} MiB/s")


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def stage_safetensors_demo(work, objects, cap=4 * MIB):
    rng = np.random.default_rng(7)
    norm = np.ones(4096, dtype=np.float32)
    tensors = {
        "embed.weight": rng.standard_normal((8192, 1024), dtype=np.float32),        # 32 MiB, above the cap
        "block.0.attn.weight": rng.standard_normal((1024, 1024), dtype=np.float32),  # 4 MiB, at the cap
        "block.0.mlp.weight": rng.standard_normal((512, 1024), dtype=np.float32),    # 2 MiB, below
        "block.0.norm.weight": norm,
        "block.1.norm.weight": norm.copy(),                                           # same bytes: one object
        "block.1.bias": np.zeros((0,), dtype=np.float32),                             # empty layer
        "lm_head.weight": rng.standard_normal((1024, 2048), dtype=np.float32),        # 8 MiB, above the cap
    }
    path = os.path.join(work, "model.safetensors")
    save_file(tensors, path, metadata={"demo": "orvane"})
    print(f"safetensors checkpoint {path} ({os.path.getsize(path):,} bytes, {len(tensors)} tensors, "
          f"buffer cap {cap // MIB} MiB)")
    for run in (1, 2):
        result, seconds = timed(lambda: orvane_core.stage_safetensors(path, objects, cap))
        summary(f"run {run}", result, seconds)
        if run == 1:
            for p in result["parts"]:
                how = "temp file" if p["size"] > cap else "memory"
                state = "written" if p["written"] else "already stored"
                print(f"    {p['name']:<22} {p['size']:>10,} B at {p['offset']:<10,} {p['hash'][:16]}..  "
                      f"{state} ({how})")
    assert result["whole_hash"] == orvane_core.hash_file(path)
    print(f"  whole-file sha256 {result['whole_hash']}")


def stage_cdc_demo(work, objects):
    rng = np.random.default_rng(11)
    original = os.path.join(work, "model.ckpt")
    data = rng.integers(0, 256, 48 * MIB, dtype=np.uint8).tobytes()
    with open(original, "wb") as f:
        f.write(data)
    edited = os.path.join(work, "model-edited.ckpt")
    with open(edited, "wb") as f:
        f.write(data[:1000] + b"inserted near the start" + data[1000:])
    print(f"opaque checkpoint {original} ({len(data):,} bytes), content-defined chunks of ~2 MiB")
    for label, path in (("original", original), ("edited copy", edited), ("original again", original)):
        result, seconds = timed(lambda: orvane_core.stage_cdc(path, objects))
        summary(label, result, seconds)
        assert result["whole_hash"] == orvane_core.hash_file(path)


def round_trip_demo(work, objects):
    print("round trip: stage again, restore, compare, load, verify")
    for name, stage in (("model.safetensors", orvane_core.stage_safetensors), ("model.ckpt", orvane_core.stage_cdc)):
        path = os.path.join(work, name)
        staged = stage(path, objects)
        assert staged["bytes_written"] == 0, "every part is stored already"
        restored = os.path.join(work, "restored-" + name)
        result, seconds = timed(lambda: orvane_core.restore_file(staged["parts"], objects, restored,
                                                                 whole_hash=staged["whole_hash"]))
        same = filecmp.cmp(path, restored, shallow=False)
        print(f"  {name}: restored {result['size']:,} bytes from {len(staged['parts'])} objects, "
              f"{result['size'] / seconds / MIB:.0f} MiB/s, identical to the original: {same}")
        assert same and result["whole_hash"] == staged["whole_hash"]
    load_demo(work, objects)
    checked = orvane_core.verify_objects(objects)
    print(f"  verify_objects: {checked['objects']} objects, {checked['bytes']:,} bytes, "
          f"{len(checked['damaged'])} damaged")
    assert not checked["damaged"]


def load_demo(work, objects):
    path = os.path.join(work, "model.safetensors")
    staged = orvane_core.stage_safetensors(path, objects)
    loaded, seconds = timed(lambda: orvane_core.load_safetensors(staged["parts"], objects))
    original = load_file(path)
    same = set(loaded["tensors"]) == set(original) and all(
        np.array_equal(np.frombuffer(t["data"], original[name].dtype).reshape(t["shape"]), original[name])
        for name, t in loaded["tensors"].items())
    size = sum(len(t["data"]) for t in loaded["tensors"].values())
    print(f"  model.safetensors: loaded {len(loaded['tensors'])} tensors ({size:,} bytes) straight from the store, "
          f"every object checked, {size / seconds / MIB:.0f} MiB/s, metadata {loaded['metadata']}, "
          f"identical to the original: {same}")
    assert same and loaded["metadata"] == {"demo": "orvane"}


class ProgressLine:
    """A command-line tool's live progress line: bytes, percent, speed."""

    def __init__(self, label):
        self.label, self.start, self.shown = label, time.perf_counter(), None

    def __call__(self, done, total):
        percent = 100 * done // max(total, 1)
        if percent == self.shown:
            return
        self.shown = percent
        rate = done / max(time.perf_counter() - self.start, 1e-9) / MIB
        print(f"\r  {self.label}: {done / MIB:7.1f} / {total / MIB:.1f} MiB {percent:3d}% {rate:6.0f} MiB/s",
              end="\n" if done == total else "", flush=True)


def stage_large_demo(work, objects, layers=32, layer_mib=8):
    rng = np.random.default_rng(13)
    tensors = {f"model.layers.{i}.weight": rng.integers(0, 256, layer_mib * MIB, dtype=np.uint8)
               for i in range(layers)}
    path = os.path.join(work, "large.safetensors")
    save_file(tensors, path)
    del tensors
    print(f"larger checkpoint {path} ({os.path.getsize(path) / MIB:.0f} MiB); Ctrl-C stops it cleanly")
    try:
        result, seconds = timed(lambda: orvane_core.stage_safetensors(path, objects, progress=ProgressLine("staging")))
    except KeyboardInterrupt:
        print("\n  interrupted: objects already published stay, no temporary file is left")
        return
    summary("staged", result, seconds)


def main():
    print(f"orvane_core, SHA-256 backend {orvane_core.hash_backend()}")
    with tempfile.TemporaryDirectory(prefix="orvane-demo-") as work:
        objects = os.path.join(work, "objects")
        stage_safetensors_demo(work, objects)
        stage_cdc_demo(work, objects)
        round_trip_demo(work, objects)
        stage_large_demo(work, objects)
        count = sum(len(files) for _, _, files in os.walk(objects))
        print(f"store {objects}: {count} objects, {tree_bytes(objects):,} bytes")


if __name__ == "__main__":
    main()

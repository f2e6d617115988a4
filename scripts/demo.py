"""The store's whole life on a small generated model: stage its directory into
a store, keep the manifest, delete the files and restore them from it, restage
after a small edit (most parts reused), verify the store, drop the old version
from the manifest and collect what nothing needs any more, then load the
checkpoint's tensors straight out of the store.

Everything is left in the store folder (demo-store/ in the checkout unless
--store says otherwise) to look at; the next run replaces it."""
import argparse
import contextlib
import json
import os
import shutil
import sys

import numpy as np
from safetensors.numpy import load_file, save_file

import orvane_core

KIB = 1 << 10
MIB = 1 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Written first into a store folder the demo makes, so that a rerun replaces
# only a folder it made itself.
MARKER = ".orvane-demo"
FILES = ("model.safetensors", "model.ckpt", "config.json")
INSERTED = b"inserted near the start"


def plural(n, word):
    return f"{n:,} {word}" if n == 1 else f"{n:,} {word}s"


def size(n):
    """Binary units, one style throughout: B, KiB, MiB, GiB."""
    if n < KIB:
        return f"{n} B"
    for unit in ("KiB", "MiB", "GiB"):
        n /= KIB
        if n < KIB or unit == "GiB":
            return f"{n:.1f} {unit}"


def exact(n):
    """A size with its byte count, where the count matters."""
    return size(n) if n < KIB else f"{size(n)} ({n:,} bytes)"


def percent(part, whole):
    """Never 0.0% for something, never 100.0% for less than all."""
    if whole == 0 or part == 0:
        return "0%"
    if part == whole:
        return "100%"
    p = 100 * part / whole
    return "<0.1%" if p < 0.1 else ">99.9%" if p > 99.9 else f"{p:.1f}%"


@contextlib.contextmanager
def progress(label):
    """A progress callback: a tqdm bar on a terminal, none when piped (the
    summary line after the call is the plain line)."""
    if not sys.stdout.isatty():
        yield None
        return
    from tqdm import tqdm

    bar = tqdm(desc=f"  {label}", total=1, bar_format="{desc} {percentage:3.0f}%|{bar}|", leave=False,
               file=sys.stdout)

    def update(done, total):
        bar.total = max(total, 1)
        bar.set_description_str(f"  {label}: {size(done)} of {size(total)}", refresh=False)
        bar.update(done - bar.n)

    try:
        yield update
    finally:
        bar.close()


def generate_model(model):
    """A small model directory: a safetensors checkpoint, an opaque
    checkpoint, a config file. The same bytes on every run."""
    os.makedirs(model)
    rng = np.random.default_rng(7)
    norm = np.ones(4096, dtype=np.float32)
    tensors = {
        "embed.weight": rng.standard_normal((8192, 1024), dtype=np.float32),
        "block.0.attn.weight": rng.standard_normal((1024, 1024), dtype=np.float32),
        "block.0.mlp.weight": rng.standard_normal((512, 1024), dtype=np.float32),
        "block.0.norm.weight": norm,
        "block.1.norm.weight": norm.copy(),  # the same bytes: one object for both
        "block.1.bias": np.zeros((0,), dtype=np.float32),
        "lm_head.weight": rng.standard_normal((1024, 2048), dtype=np.float32),
    }
    save_file(tensors, os.path.join(model, "model.safetensors"), metadata={"demo": "orvane"})
    with open(os.path.join(model, "model.ckpt"), "wb") as f:
        f.write(np.random.default_rng(11).integers(0, 256, 24 * MIB, dtype=np.uint8).tobytes())
    config = {"model_type": "demo", "hidden_size": 1024, "num_layers": 2, "vocab_size": 8192, "learning_rate": 3e-4}
    with open(os.path.join(model, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")


def edit_model(model):
    """A small fine-tune: one tensor nudged, a few bytes inserted near the
    start of the opaque checkpoint, one value of the config changed."""
    path = os.path.join(model, "model.safetensors")
    tensors = load_file(path)
    tensors["block.0.mlp.weight"] += np.float32(0.01)
    save_file(tensors, path, metadata={"demo": "orvane"})
    path = os.path.join(model, "model.ckpt")
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:1000] + INSERTED + data[1000:])
    path = os.path.join(model, "config.json")
    with open(path) as f:
        config = json.load(f)
    config["learning_rate"] = 1e-4
    with open(path, "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")


def stage(path, objects):
    """Layers for a safetensors file, content-defined chunks for anything else."""
    fn = orvane_core.stage_safetensors if path.endswith(".safetensors") else orvane_core.stage_cdc
    with progress(f"staging {os.path.basename(path)}") as update:
        return fn(path, objects, progress=update)


def stage_model(model, objects):
    """Stages every file, prints a line each and returns the manifest's entry
    for this version: per file its whole_hash and parts, without "written",
    which only told this one staging what it wrote."""
    version, parts, reused, total, reused_bytes = {}, 0, 0, 0, 0
    for name in FILES:
        result = stage(os.path.join(model, name), objects)
        size_all = sum(p["size"] for p in result["parts"])
        kept = [p for p in result["parts"] if not p["written"]]
        kept_bytes = sum(p["size"] for p in kept)
        print(f"  {name}: {plural(len(result['parts']), 'part')} of {size(size_all)}: {len(kept)} reused, "
              f"{size(kept_bytes)}; {len(result['parts']) - len(kept)} written, {exact(result['bytes_written'])}")
        version[name] = {"whole_hash": result["whole_hash"],
                         "parts": [{k: v for k, v in p.items() if k != "written"} for p in result["parts"]]}
        parts, reused = parts + len(result["parts"]), reused + len(kept)
        total, reused_bytes = total + size_all, reused_bytes + kept_bytes
    print(f"  dedup: {reused} of {plural(parts, 'part')} reused, {exact(reused_bytes)} of {exact(total)}, "
          f"{percent(reused_bytes, total)} of the bytes")
    return version


def write_manifest(path, manifest):
    with open(path + ".tmp", "w") as f:
        json.dump(manifest, f, indent=1)
    os.replace(path + ".tmp", path)


def ids(manifest):
    return {p["hash"] for version in manifest.values() for entry in version.values() for p in entry["parts"]}


def count_objects(objects):
    found = [os.path.join(d, f) for d, _, files in os.walk(objects) for f in files]
    return len(found), sum(os.path.getsize(f) for f in found)


def prepare(store):
    """Replaces the store folder of an earlier run, and nothing else."""
    if os.path.exists(store) and os.listdir(store):
        if not os.path.exists(os.path.join(store, MARKER)):
            sys.exit(f"demo: {store} is not empty and not a demo store of an earlier run; leaving it alone")
        shutil.rmtree(store)
    os.makedirs(store, exist_ok=True)
    with open(os.path.join(store, MARKER), "w") as f:
        f.write("made by scripts/demo.py, replaced by its next run\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", default=os.path.join(ROOT, "demo-store"),
                        help="the folder to leave the model, the store and the manifest in (default: %(default)s)")
    store = os.path.abspath(parser.parse_args().store)
    prepare(store)
    model, objects = os.path.join(store, "model"), os.path.join(store, "objects")
    manifest_path = os.path.join(store, "manifest.json")
    print(f"orvane_core {orvane_core.__version__}, SHA-256 backend {orvane_core.hash_backend()}")
    print(f"everything below stays in {store} to look at; the next run replaces it")

    generate_model(model)
    print(f"\n1. a model directory, {model}:")
    for name in FILES:
        print(f"  {name}: {exact(os.path.getsize(os.path.join(model, name)))}")

    print(f"\n2. staged into the store, {objects}:")
    manifest = {"v1": stage_model(model, objects)}

    write_manifest(manifest_path, manifest)
    print(f"\n3. the manifest, {manifest_path}: version v1, {plural(len(manifest['v1']), 'file')}, "
          f"{plural(len(ids(manifest)), 'object')}.\n"
          f"  The caller keeps it: the store holds objects by content and knows no file names.")

    originals = {}
    for name in FILES:
        with open(os.path.join(model, name), "rb") as f:
            originals[name] = f.read()
        os.remove(os.path.join(model, name))
    print(f"\n4. removed the {plural(len(FILES), 'file')}, restored them from the manifest:")
    with open(manifest_path) as f:
        manifest = json.load(f)
    for name, entry in manifest["v1"].items():
        dest = os.path.join(model, name)
        with progress(f"restoring {name}") as update:
            result = orvane_core.restore_file(entry["parts"], objects, dest, whole_hash=entry["whole_hash"],
                                              progress=update)
        with open(dest, "rb") as f:
            same = f.read() == originals[name]
        print(f"  {name}: {exact(result['size'])} from {plural(len(entry['parts']), 'part')}, "
              f"identical to the original: {'yes' if same else 'NO'}")
        assert same
    del originals

    edit_model(model)
    print(f"\n5. a small edit (one tensor nudged, {size(len(INSERTED))} inserted into model.ckpt, one config "
          f"value), restaged as v2:")
    manifest["v2"] = stage_model(model, objects)
    write_manifest(manifest_path, manifest)

    checked = orvane_core.verify_objects(objects)
    print(f"\n6. verify_objects: {plural(checked['objects'], 'object')}, {exact(checked['bytes'])}, "
          f"{len(checked['damaged'])} damaged")
    assert not checked["damaged"] and not checked["foreign"]

    only_v1 = ids({"v1": manifest["v1"]}) - ids({"v2": manifest["v2"]})
    del manifest["v1"]
    write_manifest(manifest_path, manifest)
    keep = ids(manifest)
    print(f"\n7. dropped v1 from the manifest ({plural(len(only_v1), 'object')} that only v1 used), collected with "
          f"keep = the manifest's {plural(len(keep), 'id')} and min_age_seconds=0:")
    print("  a demo may pass 0, as its objects are seconds old and no other staging runs into this store;\n"
          "  a real store keeps the default day, so that the objects of a staging under way, whose manifest\n"
          "  is not written yet, stay.")
    collected = orvane_core.collect_objects(objects, keep, min_age_seconds=0)
    remaining, remaining_bytes = count_objects(objects)
    print(f"  collect_objects: removed {plural(collected['removed'], 'object')}, "
          f"{exact(collected['removed_bytes'])}; kept {collected['kept']}, {collected['young']} too young;\n"
          f"  the store now holds {plural(remaining, 'object')}, {exact(remaining_bytes)}")
    assert collected["removed"] == len(only_v1) and remaining == len(keep)

    entry = manifest["v2"]["model.safetensors"]
    with progress("loading model.safetensors") as update:
        loaded = orvane_core.load_safetensors(entry["parts"], objects, progress=update)
    original = load_file(os.path.join(model, "model.safetensors"))
    same = set(loaded["tensors"]) == set(original) and all(
        np.array_equal(np.frombuffer(t["data"], original[name].dtype).reshape(t["shape"]), original[name])
        for name, t in loaded["tensors"].items())
    loaded_bytes = sum(len(t["data"]) for t in loaded["tensors"].values())
    print(f"\n8. load_safetensors: {plural(len(loaded['tensors']), 'tensor')}, {exact(loaded_bytes)}, "
          f"metadata {loaded['metadata']},\n  straight from the store with every object checked; "
          f"identical to model/model.safetensors: {'yes' if same else 'NO'}")
    assert same and loaded["metadata"] == {"demo": "orvane"}


if __name__ == "__main__":
    main()

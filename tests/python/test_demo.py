import fcntl
import importlib.util
import json
import os
import pathlib
import pty
import re
import struct
import subprocess
import sys
import termios

import numpy as np
import pytest
from safetensors.numpy import load_file

import orvane_core

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo.py"
NOUNS = "part|object|file|tensor|id|byte"
UNITS = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}


def load_demo():
    spec = importlib.util.spec_from_file_location("demo", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_demo(store, **kwargs):
    return subprocess.run([sys.executable, str(SCRIPT), "--store", str(store)], timeout=600, **kwargs)


@pytest.fixture(scope="module")
def demo():
    return load_demo()


@pytest.fixture(scope="module")
def piped(tmp_path_factory):
    """One piped run: its process and the store folder it left."""
    store = tmp_path_factory.mktemp("demo") / "store"
    return run_demo(store, capture_output=True, text=True), store


@pytest.fixture(scope="module")
def expected(demo, tmp_path_factory):
    """The model as the demo generates it (v1) and edits it (v2), made here
    again, with the ids v1 staged into a store of its own."""
    root = tmp_path_factory.mktemp("expected")
    v1, v2 = root / "v1", root / "v2"
    demo.generate_model(str(v1))
    demo.generate_model(str(v2))
    demo.edit_model(str(v2))
    objects = str(root / "objects")
    v1_ids = set()
    for name in demo.FILES:
        v1_ids |= {p["hash"] for p in demo.stage(str(v1 / name), objects)["parts"]}
    return v1, v2, v1_ids


def stored_ids(objects):
    return {d.name + f.name for d in pathlib.Path(objects).iterdir() for f in d.iterdir()}


def test_piped_run_succeeds_in_plain_lines(piped):
    proc, _ = piped
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert "\r" not in proc.stdout
    assert "%|" not in proc.stdout, "no progress bar when piped"


def test_counts_agree_with_their_nouns(piped):
    counted = re.findall(rf"(?<![\d.,])(\d[\d,]*) ({NOUNS})(s?)\b", piped[0].stdout)
    assert len(counted) > 20
    wrong = [f"{n} {noun}{s}" for n, noun, s in counted if (n == "1") != (s == "")]
    assert not wrong


def test_sizes_in_binary_units_with_exact_counts(piped):
    out = piped[0].stdout
    assert not re.search(r"\d ?(kB|KB|MB|GB|k|M|G)\b", out)
    for value, unit in re.findall(r"(\d[\d.,]*) (B|KiB|MiB|GiB)\b", out):
        if unit == "B":
            assert re.fullmatch(r"\d+", value) and int(value) < 1024, value
        else:
            assert re.fullmatch(r"\d+\.\d", value) and 1 <= float(value) < 1024, f"{value} {unit}"
    # A byte count only ever follows the figure it rounds to.
    exact = re.findall(r"(\d+\.\d) (KiB|MiB|GiB) \(([\d,]+) bytes\)", out)
    assert len(exact) == len(re.findall(r"\d bytes\b", out)) > 10
    for value, unit, count in exact:
        assert f"{int(count.replace(',', '')) / UNITS[unit]:.1f}" == value


def test_dedup_shown_in_parts_and_bytes(piped):
    dedup = re.findall(r"dedup: (\d+) of (\d+) parts reused, .* (\S+)% of the bytes", piped[0].stdout)
    (first_parts, first_of, first_pct), (parts, of, pct) = dedup
    # The two norms share their bytes: one part reused by the first staging already.
    assert (first_parts, first_pct) == ("1", "<0.1")
    assert int(parts) == int(of) - 4 and float(pct) > 50


def test_restored_files_equal_the_originals(piped, expected, tmp_path):
    out, store = piped[0].stdout, piped[1]
    v1, v2, _ = expected
    assert out.count("identical to the original: yes") == 3
    # What the demo leaves is the edit made on the restored files.
    for name in os.listdir(v2):
        assert (store / "model" / name).read_bytes() == (v2 / name).read_bytes(), name
    manifest = json.loads((store / "manifest.json").read_text())
    for name, entry in manifest["v2"].items():
        orvane_core.restore_file(entry["parts"], store / "objects", tmp_path / name, whole_hash=entry["whole_hash"])
        assert (tmp_path / name).read_bytes() == (v2 / name).read_bytes(), name
        assert all(set(p) == {"name", "hash", "size", "offset"} for p in entry["parts"])


def test_collection_removed_only_the_dropped_versions_objects(piped, expected):
    out, store = piped[0].stdout, piped[1]
    v1_ids = expected[2]
    manifest = json.loads((store / "manifest.json").read_text())
    assert list(manifest) == ["v2"]
    v2_ids = {p["hash"] for entry in manifest["v2"].values() for p in entry["parts"]}
    assert v1_ids - v2_ids and v1_ids & v2_ids
    assert stored_ids(store / "objects") == v2_ids
    assert f"removed {len(v1_ids - v2_ids)} objects" in out
    assert "min_age_seconds=0" in out


def test_loaded_tensors_equal_the_originals(piped, expected):
    out, store = piped[0].stdout, piped[1]
    assert "identical to model/model.safetensors: yes" in out
    entry = json.loads((store / "manifest.json").read_text())["v2"]["model.safetensors"]
    loaded = orvane_core.load_safetensors(entry["parts"], store / "objects")["tensors"]
    original = load_file(expected[1] / "model.safetensors")
    assert set(loaded) == set(original)
    for name, t in loaded.items():
        assert np.array_equal(np.frombuffer(t["data"], original[name].dtype).reshape(t["shape"]), original[name])


def test_rerun_replaces_its_own_store_only(tmp_path):
    store = tmp_path / "store"
    assert run_demo(store, capture_output=True).returncode == 0
    (store / "left from the last look").write_text("")
    second = run_demo(store, capture_output=True, text=True)
    assert second.returncode == 0, second.stderr
    assert not (store / "left from the last look").exists()
    assert (store / "manifest.json").exists()

    other = tmp_path / "other"
    other.mkdir()
    (other / "keep.txt").write_text("mine")
    refused = run_demo(other, capture_output=True, text=True)
    assert refused.returncode != 0
    assert "not a demo store" in refused.stderr
    assert os.listdir(other) == ["keep.txt"]


def test_progress_bar_on_a_terminal(tmp_path):
    leader, follower = pty.openpty()
    # tqdm sizes the bar to the terminal's width.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 120, 0, 0))
    with subprocess.Popen([sys.executable, str(SCRIPT), "--store", str(tmp_path / "store")], stdout=follower,
                          stderr=subprocess.PIPE) as proc:
        os.close(follower)
        out = b""
        while True:
            try:
                block = os.read(leader, 65536)
            except OSError:  # EIO once the last writer is gone
                break
            if not block:
                break
            out += block
        os.close(leader)
        assert proc.wait(timeout=600) == 0, proc.stderr.read()
    assert b"staging model.safetensors" in out and b"%|" in out

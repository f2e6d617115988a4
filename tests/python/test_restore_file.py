"""restore_file: a staged file back out of the store, every byte checked on
its way, the destination replaced all at once or not at all."""
import json
import os
import pickle
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import orvane_core
from conftest import (MIB, end_to_end, error_in_child, interrupt_child, obj, opened, pattern_bytes,
                      random_bytes, sha, st_bytes, steps_of_another_thread)

OLD = b"the previous contents of dest\n"


def snapshot(root):
    """Every entry under root with its kind, size and bytes."""
    out = {}
    for d, dirs, names in os.walk(root):
        for n in dirs + names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = f.read()
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_size, data)
    return out


def temporaries(directory):
    return [n for n in os.listdir(directory) if ".restore-tmp." in n]


def tied_and_empty_layers():
    """Layers laid end to end, two of them tied (one object), two empty."""
    tied = random_bytes(300_000, 1)
    layers = {"embed": random_bytes(5 * MIB + 3, 2), "empty.0": b"", "tied.a": tied, "norm": random_bytes(4097, 3),
              "tied.b": tied, "empty.1": b"", "head": random_bytes(2 * MIB, 4)}
    return st_bytes(end_to_end({k: len(v) for k, v in layers.items()}), b"".join(layers.values()))


# (id, file bytes, how it is staged)
FILES = [
    ("safetensors_tied_and_empty_layers", tied_and_empty_layers, "safetensors"),
    ("safetensors_small", lambda: st_bytes(end_to_end({"a": 1000, "b": 0, "c": 77}), pattern_bytes(1077)), "safetensors"),
    ("cdc_8_mib", lambda: random_bytes(8 * MIB + 5, 5), "cdc"),
    ("cdc_repeating", lambda: pattern_bytes(3 * MIB) * 3, "cdc"),
    ("cdc_single_part", lambda: random_bytes(100_000, 6), "cdc"),
    ("cdc_empty_file", lambda: b"", "cdc"),
]


def stage(kind, path, objects):
    if kind == "safetensors":
        return orvane_core.stage_safetensors(path, objects)
    return orvane_core.stage_cdc(path, objects, 65536, 262144, 1 << 20)


@pytest.fixture
def staged(tmp_path):
    """stage(make, kind) -> (original path, bytes, staging result, objects)."""
    objects = str(tmp_path / "objects")

    def _stage(make, kind):
        data = make()
        path = tmp_path / "original.bin"
        path.write_bytes(data)
        return str(path), data, stage(kind, str(path), objects), objects

    return _stage


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("backend", ["sha-ni", "avx2", "scalar"])
@pytest.mark.parametrize("make,kind", [f[1:] for f in FILES], ids=[f[0] for f in FILES])
def test_round_trip_bit_for_bit(tmp_path, staged, make, kind, backend, threads):
    if not orvane_core.set_hash_backend(backend):
        pytest.skip(f"this processor lacks {backend}")
    orvane_core.set_max_threads(threads)
    path, data, result, objects = staged(make, kind)
    dest = tmp_path / "out" / "restored.bin"
    dest.parent.mkdir()
    dest.write_bytes(OLD)
    # Any order and any iterable; keys other than the three are ignored.
    parts = list(result["parts"])
    random.Random(7).shuffle(parts)
    restored = orvane_core.restore_file((p for p in parts), objects, str(dest), whole_hash=result["whole_hash"])
    assert restored == {"whole_hash": sha(data), "size": len(data)}
    assert dest.read_bytes() == data
    assert temporaries(dest.parent) == []


def test_new_file_gets_the_mode_open_gives(tmp_path, staged):
    path, data, result, objects = staged(FILES[2][1], "cdc")
    for umask in (0o022, 0o077, 0o002):
        old = os.umask(umask)
        try:
            dest = tmp_path / f"restored-{umask:o}"
            orvane_core.restore_file(result["parts"], objects, dest)
            with open(tmp_path / f"opened-{umask:o}", "wb"):
                pass
        finally:
            os.umask(old)
        assert stat.S_IMODE(os.stat(dest).st_mode) == stat.S_IMODE(os.stat(tmp_path / f"opened-{umask:o}").st_mode)


def test_parts_as_a_manifest_kept_elsewhere(tmp_path, staged):
    path, data, result, objects = staged(tied_and_empty_layers, "safetensors")
    manifest = json.loads(json.dumps([{"offset": p["offset"], "hash": p["hash"], "size": p["size"]}
                                      for p in result["parts"]]))
    restored = orvane_core.restore_file(tuple(manifest), objects, tmp_path / "restored")
    assert restored["whole_hash"] == result["whole_hash"]


ID = "ab" * 32
# (id, parts built from the good ones, whole_hash, exception, message pattern)
REFUSALS = [
    ("id too short", lambda g: [dict(g[0], hash="abc")] + g[1:], None, ValueError,
     "Object id is not 64 lowercase hexadecimal digits: 'abc'"),
    ("id upper case", lambda g: [dict(g[0], hash=g[0]["hash"].upper())] + g[1:], None, ValueError, "Object id is not"),
    ("id naming a path", lambda g: [dict(g[0], hash="../" * 20 + "etc/passw")] + g[1:], None, ValueError,
     "Object id is not"),
    ("id of 65 digits", lambda g: [dict(g[0], hash=g[0]["hash"] + "0")] + g[1:], None, ValueError, "Object id is not"),
    ("id as bytes", lambda g: [dict(g[0], hash=g[0]["hash"].encode())] + g[1:], None, TypeError,
     'part 0: "hash" is not a str'),
    ("negative size", lambda g: [dict(g[0], size=-1)] + g[1:], None, TypeError,
     'part 0: "size" is not an unsigned 64-bit integer'),
    ("size past 64 bits", lambda g: [dict(g[0], size=2**64)] + g[1:], None, TypeError, '"size" is not an unsigned'),
    ("float offset", lambda g: g[:1] + [dict(g[1], offset=float(g[1]["offset"]))] + g[2:], None, TypeError,
     'part 1: "offset" is not an unsigned 64-bit integer'),
    ("no offset", lambda g: [{"hash": g[0]["hash"], "size": g[0]["size"]}] + g[1:], None, KeyError, "offset"),
    ("not a mapping", lambda g: [(g[0]["hash"], g[0]["size"], 0)] + g[1:], None, TypeError, ""),
    ("a gap", lambda g: g[:2] + g[3:], None, ValueError, "Parts leave a gap at offset {g[2][offset]}$"),
    ("the first part missing", lambda g: g[1:], None, ValueError, "Parts leave a gap at offset 0$"),
    ("a part twice", lambda g: g + g[3:4], None, ValueError, "Parts overlap at offset {g[3][offset]}$"),
    ("a longer part", lambda g: [dict(g[0], size=g[0]["size"] + 1)] + g[1:], None, ValueError,
     "Parts overlap at offset {g[1][offset]}$"),
    ("past 64 bits", lambda g: g + [{"hash": ID, "size": 2**64 - 1, "offset": g[-1]["offset"] + g[-1]["size"]}],
     None, ValueError, "Part at offset [0-9]+ ends past 2\\*\\*64 - 1$"),
    ("whole_hash not an id", lambda g: g, "XYZ", ValueError, "whole_hash is not 64 lowercase hexadecimal digits"),
    ("id of lone surrogates", lambda g: [dict(g[0], hash="\udcff" * 64)] + g[1:], None, ValueError,
     re.escape("Object id is not 64 lowercase hexadecimal digits: '" + "\\udcff" * 64 + "'") + "$"),
]


@pytest.mark.parametrize("build,whole,error,pattern", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refused_before_anything_is_written(tmp_path, staged, build, whole, error, pattern):
    path, data, result, objects = staged(FILES[2][1], "cdc")
    good = sorted(result["parts"], key=lambda p: p["offset"])
    assert len(good) > 4
    dest = tmp_path / "restored"
    dest.write_bytes(OLD)
    before = snapshot(tmp_path)
    with pytest.raises(error, match=pattern.format(g=good) if pattern else None):
        orvane_core.restore_file(build(good), objects, dest, whole_hash=whole)
    assert snapshot(tmp_path) == before


def test_not_iterable_is_type_error(tmp_path):
    with pytest.raises(TypeError):
        orvane_core.restore_file(5, str(tmp_path), str(tmp_path / "out"))


def flip(path):
    os.chmod(path, 0o644)
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        b = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([b[0] ^ 1]))


def shorten(path):
    os.chmod(path, 0o644)
    os.truncate(path, os.path.getsize(path) - 1)


def fifo(path):
    os.remove(path)
    os.mkfifo(path)


def link(path):
    os.rename(path, path + ".moved")
    os.symlink(path + ".moved", path)


# (id, what is done to the victim's object, exception, message, when it is found)
DAMAGE = [
    ("missing", os.remove, orvane_core.OrvaneFileNotFoundError, "Object not found: {id} at {path}$"),
    ("same size other bytes", flip, orvane_core.OrvaneIntegrityError,
     "Damaged object {id}: its bytes hash to [0-9a-f]{{64}}$"),
    ("shorter", shorten, orvane_core.OrvaneIntegrityError, "Damaged object {id}: size {short}, expected {size}$"),
    ("a directory", lambda p: (os.remove(p), os.mkdir(p)), orvane_core.OrvaneIntegrityError,
     "Damaged object {id}: not a regular file$"),
    ("a fifo", fifo, orvane_core.OrvaneIntegrityError, "Damaged object {id}: not a regular file$"),
    ("a link to the right bytes", link, orvane_core.OrvaneIntegrityError, "Damaged object {id}: not a regular file$"),
]


@pytest.mark.parametrize("size", [8 * MIB + 5, 1 * MIB], ids=["threaded", "one_thread"])
@pytest.mark.parametrize("damage,error,pattern", [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_damaged_store_leaves_dest_untouched(tmp_path, staged, damage, error, pattern, size):
    path, data, result, objects = staged(lambda: random_bytes(size, 8), "cdc")
    parts = sorted(result["parts"], key=lambda p: p["offset"])
    victim = parts[len(parts) * 2 // 3]  # well into the file: earlier objects are written first
    victim_path = obj(objects, victim["hash"])
    damage(victim_path)
    dest = tmp_path / "out" / "restored"
    dest.parent.mkdir()
    dest.write_bytes(OLD)
    with pytest.raises(error) as raised:
        orvane_core.restore_file(parts, objects, dest)
    assert re.fullmatch(pattern.format(id=victim["hash"], path=re.escape(victim_path), size=victim["size"],
                                       short=victim["size"] - 1), str(raised.value)), str(raised.value)
    if error is orvane_core.OrvaneIntegrityError:
        assert (raised.value.object_id, raised.value.path) == (victim["hash"], victim_path)
        assert (raised.value.expected, raised.value.actual) == (None, None)
    assert dest.read_bytes() == OLD
    assert temporaries(dest.parent) == []


@pytest.mark.usefixtures("many_cpus")
@pytest.mark.parametrize("threads", [0, 2, 8])
@pytest.mark.parametrize("size", [8 * MIB + 5, 1 * MIB], ids=["threaded", "one_thread"])
def test_whole_file_mismatch_names_both_digests(tmp_path, staged, size, threads):
    orvane_core.set_max_threads(threads)
    path, data, result, objects = staged(lambda: random_bytes(size, 9), "cdc")
    dest = tmp_path / "restored"
    dest.write_bytes(OLD)
    with pytest.raises(orvane_core.OrvaneIntegrityError,
                       match=f"^Restored file hashes to {result['whole_hash']}, expected {ID}$") as raised:
        orvane_core.restore_file(result["parts"], objects, dest, whole_hash=ID)
    e = raised.value
    assert (e.expected, e.actual, e.object_id, e.path) == (ID, result["whole_hash"], None, None)
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), str(again), again.expected, again.actual) == (type(e), str(e), e.expected, e.actual)
    assert dest.read_bytes() == OLD
    assert temporaries(tmp_path) == []


def test_destination_that_cannot_be_written(tmp_path, staged):
    path, data, result, objects = staged(FILES[4][1], "cdc")
    with pytest.raises(orvane_core.OrvaneIsADirectoryError, match="Cannot restore over a directory"):
        orvane_core.restore_file(result["parts"], objects, tmp_path)
    missing = tmp_path / "missing" / "restored"
    with pytest.raises(orvane_core.OrvaneFileNotFoundError, match=f"Cannot open temporary file for {missing}: "):
        orvane_core.restore_file(result["parts"], objects, missing)


@pytest.mark.parametrize("threads", [0, 1])
def test_full_disk_leaves_dest_untouched(public_dir, threads):
    data = random_bytes(8 * MIB, 10)
    (public_dir / "original.bin").write_bytes(data)
    objects = str(public_dir / "objects")
    result = orvane_core.stage_cdc(str(public_dir / "original.bin"), objects)
    dest = public_dir / "restored"
    dest.write_bytes(OLD)
    call = (f"orvane_core.set_max_threads({threads}); "
            f"orvane_core.restore_file({result['parts']!r}, {objects!r}, {str(dest)!r})")
    name, errno, filename, message = error_in_child(call, fsize_limit=3 * MIB, details=True)
    assert (name, errno) == ("OrvaneOSError", 27), message
    assert message.startswith(f"Failed writing to {public_dir}/.restored.restore-tmp.") and filename in message
    assert dest.read_bytes() == OLD
    assert temporaries(public_dir) == []


def test_progress_climbs_to_the_total_on_the_calling_thread(tmp_path, staged):
    path, data, result, objects = staged(FILES[2][1], "cdc")
    seen = []
    orvane_core.restore_file(result["parts"], objects, tmp_path / "restored",
                             progress=lambda done, total: seen.append((done, total, threading.get_ident())))
    assert seen[-1] == (len(data), len(data), threading.get_ident())
    assert all(total == len(data) and ident == threading.get_ident() for _, total, ident in seen)
    assert [d for d, _, _ in seen] == sorted(d for d, _, _ in seen)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    # Long enough to be stopped while it works, not only at the final call.
    parts = zero_store(objects, 16, 16 * MIB)
    dest = tmp_path / "restored"
    dest.write_bytes(OLD)
    with pytest.raises(Stop):
        orvane_core.restore_file(parts, objects, dest, progress=stop)
    assert dest.read_bytes() == OLD and temporaries(tmp_path) == []


def zero_store(objects, parts, part_size):
    """One object of `part_size` zero bytes (sparse), used by `parts` parts: a
    long file that costs nothing to store."""
    digest = sha(bytes(part_size))
    os.makedirs(os.path.join(objects, digest[:2]), exist_ok=True)
    with open(obj(objects, digest), "wb") as f:
        f.truncate(part_size)
    return [{"hash": digest, "size": part_size, "offset": i * part_size} for i in range(parts)]


def test_releases_the_interpreter_lock(tmp_path):
    objects = str(tmp_path / "objects")
    parts = zero_store(objects, 16, 16 * MIB)
    during, result = steps_of_another_thread(lambda: orvane_core.restore_file(parts, objects, tmp_path / "out"))
    assert result["size"] == 256 * MIB and during > 1000


INTERRUPTED = """
import json, os, signal, sys, time, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
parts, objects, dest, threads = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
orvane_core.set_max_threads(threads)
orvane_core._assume_usable_cpus(threads)  # as many CPUs as workers, on a machine of two too
print("ready", flush=True)
try:
    orvane_core.restore_file(parts, objects, dest)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("threads", [0, 1, 2, 8])
def test_sigint_stops_a_restore_quickly_and_cleanly(tmp_path, memory_dir, threads):
    # dest in memory: a write to a busy disk already under way is waited for.
    # The signal comes after 64 MiB, so 2 GiB leave the call plenty to do.
    objects = str(tmp_path / "objects")
    parts = zero_store(objects, 8, 256 * MIB)
    work = memory_dir / "out"
    work.mkdir()
    dest = work / "restored"
    dest.write_bytes(OLD)
    assert interrupt_child(INTERRUPTED, json.dumps(parts), objects, dest, threads, under_way=opened(objects, after_reading=64 * MIB)) < 0.5
    assert dest.read_bytes() == OLD and os.listdir(work) == ["restored"]


KILLED = """
import json, sys, orvane_core
parts, objects, dest = json.loads(open(sys.argv[1]).read()), sys.argv[2], sys.argv[3]
print("ready", flush=True)
orvane_core.restore_file(parts, objects, dest)
print("done", flush=True)
"""


@pytest.mark.slow
def test_sigkill_at_any_moment_leaves_the_old_or_the_new_file(tmp_path):
    # On the disk the tests run on, where flushing takes real time.
    data = random_bytes(24 * MIB, 11)
    (tmp_path / "original.bin").write_bytes(data)
    objects = str(tmp_path / "objects")
    result = orvane_core.stage_cdc(str(tmp_path / "original.bin"), objects)
    manifest = tmp_path / "parts.json"
    manifest.write_text(json.dumps(result["parts"]))
    work = tmp_path / "out"
    work.mkdir()
    dest = work / "restored"

    def restore(kill_after=None):
        dest.write_bytes(OLD)
        for leftover in temporaries(work):
            os.remove(work / leftover)
        with subprocess.Popen([sys.executable, "-c", KILLED, str(manifest), objects, str(dest)],
                              stdout=subprocess.PIPE, text=True) as child:
            assert child.stdout.readline() == "ready\n"
            start = time.monotonic()
            if kill_after is None:
                assert child.stdout.readline() == "done\n"
                return time.monotonic() - start
            time.sleep(kill_after)
            child.send_signal(signal.SIGKILL)

    # The moments spread over the restore as long as it takes on this machine.
    took = min(restore() for _ in range(2))
    rng = random.Random(12)
    outcomes = {"old": 0, "new": 0}
    for round_no in range(16):
        restore(kill_after=1.25 * took * (round_no + rng.random()) / 16)
        contents = dest.read_bytes()
        assert contents in (OLD, data)
        outcomes["old" if contents == OLD else "new"] += 1
        others = set(os.listdir(work)) - {"restored"}
        assert len(others) <= 1 and all(n.startswith(".restored.restore-tmp.") for n in others), others
    assert outcomes["old"] > 0, outcomes


@pytest.mark.parametrize("refusal,error,pattern", [
    ("an id twice, the second with another size", orvane_core.OrvaneIntegrityError,
     "Damaged object {id}: size {size}, expected {other}$"),
    ("a missing object", orvane_core.OrvaneFileNotFoundError, "Object not found: {id} at "),
])
def test_every_part_is_checked_before_the_temporary_file(tmp_path, staged, refusal, error, pattern):
    # dest's directory does not exist: a temporary file made before the
    # refusal would fail first, with its own message.
    path, data, result, objects = staged(FILES[2][1], "cdc")
    good = sorted(result["parts"], key=lambda p: p["offset"])
    first = good[0]
    end = good[-1]["offset"] + good[-1]["size"]
    if refusal.startswith("an id twice"):
        parts = good + [dict(first, size=first["size"] + 1, offset=end)]
    else:
        os.remove(obj(objects, good[-1]["hash"]))
        parts = good
    with pytest.raises(error, match=pattern.format(id=first["hash"] if refusal.startswith("an id") else good[-1]["hash"],
                                                   size=first["size"], other=first["size"] + 1)):
        orvane_core.restore_file(parts, objects, tmp_path / "missing" / "restored")


def test_a_link_at_dest_is_replaced_whatever_it_points_to(tmp_path, staged):
    path, data, result, objects = staged(FILES[4][1], "cdc")
    target_dir = tmp_path / "a_directory"
    target_dir.mkdir()
    target_file = tmp_path / "a_file"
    target_file.write_bytes(OLD)
    for target in (target_dir, target_file, tmp_path / "nothing_there"):
        dest = tmp_path / "dest_link"
        dest.unlink(missing_ok=True)
        os.symlink(target, dest)
        orvane_core.restore_file(result["parts"], objects, dest)
        assert not dest.is_symlink() and dest.read_bytes() == data
    assert os.listdir(target_dir) == [] and target_file.read_bytes() == OLD
    assert temporaries(tmp_path) == []


# 255 bytes each; the last with a character astride where the copy is cut.
@pytest.mark.parametrize("name", ["n" * 255, "é" * 127 + "x", "n" * 199 + "é" * 28], ids=["ascii", "two_byte", "cut_mid"])
def test_every_name_the_file_system_takes_can_be_restored(tmp_path, staged, name):
    path, data, result, objects = staged(FILES[2][1], "cdc")
    assert len(name.encode()) == 255
    out = tmp_path / "out"
    out.mkdir()
    dest = out / name
    dest.write_bytes(OLD)
    seen = set()
    orvane_core.restore_file(result["parts"], objects, dest, progress=lambda d, t: seen.update(temporaries(out)))
    assert dest.read_bytes() == data and os.listdir(out) == [name]
    # Recognisable for cleanup, and its copy of dest's name cut at a character.
    assert seen and all(len(os.fsencode(t)) <= 255 and t.startswith("." + name[:99]) for t in seen), seen
    assert all(".restore-tmp." in t and "\udcc3" not in t for t in seen), seen


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("size", [8 * MIB + 5, 1 * MIB], ids=["threaded", "one_thread"])
def test_the_final_progress_call_comes_before_the_rename(tmp_path, staged, size, threads):
    orvane_core.set_max_threads(threads)
    path, data, result, objects = staged(lambda: random_bytes(size, 13), "cdc")
    dest = tmp_path / "out" / "restored"
    dest.parent.mkdir()
    dest.write_bytes(OLD)

    class Stop(Exception):
        pass

    finals = []

    def stop_at_the_end(done, total):
        if done == total:
            # Every byte written and checked, dest not yet replaced.
            finals.append((dest.read_bytes(), [os.path.getsize(dest.parent / t) for t in temporaries(dest.parent)]))
            raise Stop

    with pytest.raises(Stop):
        orvane_core.restore_file(result["parts"], objects, dest, progress=stop_at_the_end)
    assert finals == [(OLD, [len(data)])]
    assert dest.read_bytes() == OLD and temporaries(dest.parent) == []


SLOW_FLUSH = """
import json, os, signal, sys, time, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
parts = json.loads(open(sys.argv[1]).read())
objects, dest, threads, how = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
orvane_core.set_max_threads(threads)
orvane_core._assume_usable_cpus(threads)  # as many CPUs as workers, on a machine of two too
total = sum(p["size"] for p in parts)
out = os.path.dirname(dest)

def flushing():
    # Every byte is in the temporary file: what is left is the flush.
    return any(".restore-tmp." in n and os.path.getsize(os.path.join(out, n)) == total for n in os.listdir(out))

class Stop(Exception):
    pass

told = []

def progress(done, total_bytes):
    if told or not flushing():
        return
    if how == "progress":
        raise Stop
    print("flushing", os.getpid(), flush=True)
    told.append(True)

print("ready", flush=True)
try:
    orvane_core.restore_file(parts, objects, dest, progress=progress)
    print("finished", flush=True)
except (KeyboardInterrupt, Stop) as e:
    print("interrupted", time.monotonic(), type(e).__name__, flush=True)
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace to hold the flush")
@pytest.mark.parametrize("how", ["sigint", "progress"])
@pytest.mark.parametrize("threads", [0, 1, 8])
@pytest.mark.parametrize("size", [24 * MIB, 1 * MIB], ids=["threaded", "one_thread"])
def test_stopped_during_a_slow_flush_leaves_dest_untouched(tmp_path, staged, size, threads, how):
    # The flush is held for a minute, as a throttled disk would hold it.
    path, data, result, objects = staged(lambda: random_bytes(size, 14), "cdc")
    out = tmp_path / "out"
    out.mkdir()
    dest = out / "restored"
    dest.write_bytes(OLD)
    manifest = tmp_path / "parts.json"
    manifest.write_text(json.dumps(result["parts"]))
    held = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync,fdatasync",
            "-e", "inject=fsync,fdatasync:delay_enter=60000000"]
    with subprocess.Popen(held + [sys.executable, "-c", SLOW_FLUSH, manifest, objects, dest, str(threads), how],
                          stdout=subprocess.PIPE, text=True) as child:
        try:
            assert child.stdout.readline() == "ready\n"
            if how == "sigint":
                words = child.stdout.readline().split()
                assert words[:1] == ["flushing"], words
                sent = time.monotonic()
                os.kill(int(words[1]), signal.SIGINT)  # the traced child itself: strace would detach
            # The held flush keeps the child from ending: its answer is what counts.
            words = child.stdout.readline().split()
        finally:
            child.kill()
    assert words[:1] == ["interrupted"], words
    assert words[2] == ("KeyboardInterrupt" if how == "sigint" else "Stop")
    if how == "sigint":
        assert float(words[1]) - sent < 0.5
    assert dest.read_bytes() == OLD and os.listdir(out) == ["restored"]


@pytest.mark.parametrize("damaged", [False, True], ids=["intact", "damaged"])
def test_an_object_set_aside_by_a_collector_is_read_from_there(tmp_path, staged, damaged):
    # A collector renames what it may remove aside, then looks again: until
    # it decides, the object is still the store's.
    path, data, result, objects = staged(FILES[2][1], "cdc")
    victim = sorted(result["parts"], key=lambda p: p["offset"])[3]
    aside = os.path.join(objects, victim["hash"][:2], f"rest.tmp.aside.{victim['hash'][2:]}.0123456789abcdef")
    os.rename(obj(objects, victim["hash"]), aside)
    if damaged:
        flip(aside)
        with pytest.raises(orvane_core.OrvaneIntegrityError, match=f"^Damaged object {victim['hash']}: its bytes"):
            orvane_core.restore_file(result["parts"], objects, tmp_path / "restored")
    else:
        restored = orvane_core.restore_file(result["parts"], objects, tmp_path / "restored")
        assert restored["whole_hash"] == result["whole_hash"]
        assert (tmp_path / "restored").read_bytes() == data
    assert os.path.exists(aside) and not os.path.exists(obj(objects, victim["hash"]))


def store_pieces(objects, pieces):
    """Each piece stored as an object; the parts that lay them end to end."""
    parts, offset = [], 0
    for piece in pieces:
        digest = sha(piece)
        path = obj(objects, digest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(piece)
        parts.append({"hash": digest, "size": len(piece), "offset": offset})
        offset += len(piece)
    return parts


def small_and_large_pieces(small_count, seed):
    """Many small objects (empty ones, one repeated) around a few large ones,
    4 MiB and just past it among them: some are checked a batch at a time,
    some each as a stream of its own."""
    rng = random.Random(seed)
    small = [random_bytes(rng.randrange(1, 300_000), seed * 1000 + i) for i in range(small_count)]
    third = small_count // 3
    return (small[:third] + [b"", random_bytes(9 * MIB + 7, seed + 1)] + small[third:2 * third]
            + [small[3], random_bytes(4 * MIB, seed + 2), random_bytes(4 * MIB + 1, seed + 3)]
            + small[2 * third:] + [b""])


def live_threads():
    return set(os.listdir("/proc/self/task"))


def threads_left_beyond(before):
    """The threads that outlive a call, beyond those running before it. A
    joined thread can stay listed for a moment after its join returned."""
    deadline = time.monotonic() + 30
    while not live_threads() <= before and time.monotonic() < deadline:
        time.sleep(0.001)
    return live_threads() - before


@pytest.fixture(scope="module")
def small_and_large(tmp_path_factory):
    objects = str(tmp_path_factory.mktemp("small_and_large") / "objects")
    pieces = small_and_large_pieces(300, 3)
    return b"".join(pieces), store_pieces(objects, pieces), objects


@pytest.mark.usefixtures("many_cpus")
@pytest.mark.parametrize("whole", [True, False], ids=["whole_hash", "no_whole_hash"])
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_every_pool_size_restores_the_same_file(tmp_path, small_and_large, threads, whole):
    data, parts, objects = small_and_large
    orvane_core.set_max_threads(threads)
    dest = tmp_path / "restored"
    dest.write_bytes(OLD)
    restored = orvane_core.restore_file(parts[::-1], objects, dest, whole_hash=sha(data) if whole else None)
    assert restored == {"whole_hash": sha(data), "size": len(data)}
    assert dest.read_bytes() == data
    assert temporaries(tmp_path) == []


# (id, index of the first damaged object, of the second): both among the
# small ones, or one of them large (hashed more slowly than the small one
# after it).
TWO_DAMAGED = [
    ("small_then_small", 40, 130),
    ("large_then_small", "large", "after_large"),
    ("small_then_large", 20, "large"),
]


@pytest.mark.usefixtures("many_cpus")
@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("first,second", [c[1:] for c in TWO_DAMAGED], ids=[c[0] for c in TWO_DAMAGED])
def test_the_first_damaged_object_in_file_order_is_reported(tmp_path, threads, first, second):
    objects = str(tmp_path / "objects")
    pieces = small_and_large_pieces(150, 5)
    parts = store_pieces(objects, pieces)
    large = max(range(len(parts)), key=lambda i: parts[i]["size"])
    where = {"large": large, "after_large": large + 1}
    victims = [parts[where.get(v, v)] for v in (first, second)]
    assert victims[0]["offset"] < victims[1]["offset"] and len({v["hash"] for v in victims}) == 2
    orvane_core.set_max_threads(threads)
    dest = tmp_path / "out" / "restored"
    dest.parent.mkdir()
    orvane_core.restore_file(parts, objects, dest)  # the pool is up: its workers count as before
    before = live_threads()
    dest.write_bytes(OLD)
    for victim in victims:
        flip(obj(objects, victim["hash"]))
    with pytest.raises(orvane_core.OrvaneIntegrityError,
                       match=f"^Damaged object {victims[0]['hash']}: its bytes hash to [0-9a-f]{{64}}$") as raised:
        orvane_core.restore_file(parts, objects, dest)
    assert raised.value.object_id == victims[0]["hash"]
    assert dest.read_bytes() == OLD
    assert temporaries(dest.parent) == []
    assert threads_left_beyond(before) == set()


@pytest.mark.usefixtures("many_cpus")
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_a_raising_progress_stops_every_arrangement(tmp_path, small_and_large, threads):
    data, parts, objects = small_and_large
    orvane_core.set_max_threads(threads)
    dest = tmp_path / "restored"
    orvane_core.restore_file(parts, objects, dest)
    before = live_threads()
    dest.write_bytes(OLD)

    class Stop(Exception):
        pass

    def stop(done, total):
        if done >= len(data) // 3:  # under way, well short of the end
            raise Stop

    with pytest.raises(Stop):
        orvane_core.restore_file(parts, objects, dest, progress=stop)
    assert dest.read_bytes() == OLD and temporaries(tmp_path) == []
    assert threads_left_beyond(before) == set()

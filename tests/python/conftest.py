import atexit
import contextlib
import functools
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import orvane_core

EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
MIB = 1 << 20
# Names of the temporary files the staging calls leave only while they run.
TEMP_PREFIXES = (".stage-tmp.", "rest.tmp.", ".chunk-tmp.")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def file_sha(path):
    """SHA-256 of a file read in pieces, for files too big to hold."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(4 * MIB):
            h.update(block)
    return h.hexdigest()


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def pattern_bytes(n, modulus=251):
    """Generated fixture data: byte i is i mod 251 (no stored blobs)."""
    block = bytes(range(modulus))
    reps, rest = divmod(n, modulus)
    return block * reps + block[:rest]


# ---------------------------------------------------------------- safetensors files


def st_bytes(header, data=b"", length=None):
    """Hand-made safetensors bytes: prefix, header text, data region. The
    prefix announces `length` header bytes when given."""
    if isinstance(header, (dict, list)):
        header = json.dumps(header)
    if isinstance(header, str):
        header = header.encode()
    return struct.pack("<Q", len(header) if length is None else length) + header + data


def layer(start, end, **extra):
    """A U8 header entry over [start, end) of the data region."""
    return {"dtype": "U8", "shape": [end - start], "data_offsets": [start, end], **extra}


def end_to_end(sizes):
    """Header entries for {name: size} layers laid end to end, in order."""
    header, pos = {}, 0
    for name, size in sizes.items():
        header[name] = layer(pos, pos + size)
        pos += size
    return header


def many_parts_file(directory, call, tail=0):
    """A file that `call` ("stage_cdc" or "stage_safetensors") stages into
    some 500 distinct objects, then `tail` bytes of zeros (MiB-aligned) that
    keep a staging busy without taking room (the file is sparse) and come to a
    few objects met again and again. Returns (path, the call's size
    arguments, where the zeros start)."""
    path = os.path.join(str(directory), f"many.{call}")
    if call == "stage_cdc":
        head, args = random_bytes(2 * MIB, 7), (1024, 4096, 16384)
    else:
        sizes = {f"w{i}": 1000 + 37 * i % 2000 for i in range(300)}
        data = random_bytes(sum(sizes.values()), 7)
        sizes.update({f"z{i}": MIB for i in range(tail // MIB)})
        head, args = st_bytes(end_to_end(sizes)) + data, ()
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(len(head) + tail)
    return path, args, len(head)


# ---------------------------------------------------------------- the store


def obj(objects, digest):
    """Where the object `digest` lives in the store `objects`."""
    return os.path.join(objects, digest[:2], digest[2:])


def store_files(objects):
    """Every file under the store, relative to it, sorted."""
    out = []
    for root, _, files in os.walk(objects):
        out += [os.path.relpath(os.path.join(root, f), objects) for f in files]
    return sorted(out)


def store_ids(objects):
    """Ids of all objects in the store. Every file must be an object in its
    shard holding exactly the bytes its name says; no temporary file may be
    left anywhere."""
    ids = set()
    for directory, _, names in os.walk(objects):
        for name in names:
            path = os.path.join(directory, name)
            assert ".tmp." not in name and not name.startswith(TEMP_PREFIXES), f"temporary file left: {path}"
            shard = os.path.relpath(directory, objects)
            assert len(shard) == 2 and len(name) == 62, path
            assert file_sha(path) == shard + name, path
            ids.add(shard + name)
    return ids


def long_objects_root(tmp_path):
    """A store root of 4040 characters: a 62-character object name below it no
    longer fits in PATH_MAX, while the shorter temporary name still does."""
    objects = str(tmp_path)
    while len(objects) < 4040 - 201:
        objects = os.path.join(objects, "d" * 200)
    objects = os.path.join(objects, "e" * (4040 - len(objects) - 1))
    assert len(objects) == 4040
    return objects


@functools.lru_cache(maxsize=None)
def reachable_module_dir():
    """A directory that uid 65534 can enter holding a copy of the built module:
    the checkout, and so the venv, may be where only root may go."""
    path = tempfile.mkdtemp(prefix="orvane-module-")
    atexit.register(shutil.rmtree, path, True)
    os.chmod(path, 0o755)
    shutil.copy(orvane_core.__file__, path)
    return path


def run_python(code, env=None, check=True, **kwargs):
    """Runs code in a fresh interpreter (own process-wide module state).
    An env value of None removes that variable. Code that drops root finds
    the module where uid 65534 can import it."""
    full_env = dict(os.environ)
    if "os.setuid(65534)" in code:
        full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [reachable_module_dir(), os.environ.get("PYTHONPATH")]))
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=600,
        **kwargs,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def read_bytes(pid):
    """The bytes the process `pid` has read so far."""
    with open(f"/proc/{pid}/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


def opened(path, after_reading=0, after_entries=0):
    """A test of `interrupt_child`: the child holds `path`, or something under
    it, open, and has read `after_reading` bytes and been seen holding
    `after_entries` entries of `path` since the test was first asked, so the
    signal can land in the middle of the work."""
    path = os.path.realpath(path)
    start, entries = {}, set()

    def holds(pid):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            read = read_bytes(pid)
        except OSError:
            return False
        held = False
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target == path or target.startswith(path + os.sep):
                held = True
                entries.add(target[len(path) + 1:].partition(os.sep)[0])
        return held and read - start.setdefault(pid, read) >= after_reading and len(entries - {""}) >= after_entries

    return holds


def threaded(pid):
    """A test of `interrupt_child`: the child, single-threaded but for the
    call, runs the call's threads."""
    try:
        return len(os.listdir(f"/proc/{pid}/task")) > 1
    except OSError:
        return False


def stop_child(child):
    """Stops the Popen `child` and waits until none of its threads runs."""
    child.send_signal(signal.SIGSTOP)
    while True:
        try:
            tasks = os.listdir(f"/proc/{child.pid}/task")
        except OSError:
            return
        states = []
        for task in tasks:
            try:
                with open(f"/proc/{child.pid}/task/{task}/stat") as f:
                    states.append(f.read().rpartition(")")[2].split()[0])
            except OSError:
                pass
        if all(state in "tTZX" for state in states):
            return
        time.sleep(0.0001)


def signal_child(code, *args, under_way):
    """Runs `code` in a child that prints "ready" before its call and, on
    KeyboardInterrupt, "interrupted <monotonic time>" and maybe more words.
    Once `under_way(pid)` shows the call at work, stops the child, and only
    if the call is still at work there, sends SIGINT and lets it go on; so the
    signal lands inside the call however fast the machine. Returns how long
    the child took to answer from then, and the further words it printed."""
    child = subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        while child.poll() is None:
            if not under_way(child.pid):
                time.sleep(0.0005)
                continue
            stop_child(child)
            if under_way(child.pid):
                child.send_signal(signal.SIGINT)
                sent = time.monotonic()
                child.send_signal(signal.SIGCONT)
                break
            child.send_signal(signal.SIGCONT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    words = out.split()
    assert words[:1] == ["interrupted"], (out, err)
    return float(words[1]) - sent, words[2:]


def interrupt_child(code, *args, under_way):
    """signal_child's answer time alone."""
    return signal_child(code, *args, under_way=under_way)[0]


def error_in_child(call, nobody=False, fsize_limit=None, details=False):
    """Runs the Python statement `call` in a fresh interpreter, as uid/gid
    65534 when `nobody`, with files limited to `fsize_limit` bytes when given
    (a write beyond fails instead of raising SIGXFSZ). Returns the message of
    the RuntimeError it raised, or "" when it succeeded; with `details`, the
    error as (class name, errno, filename, message), or None."""
    code = "import json, os, resource, signal, orvane_core\n"
    if fsize_limit is not None:
        code += "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        code += f"resource.setrlimit(resource.RLIMIT_FSIZE, ({fsize_limit}, {fsize_limit}))\n"
    if nobody:
        code += "os.setgid(65534); os.setuid(65534)\n"
    if details:
        report = "json.dumps([type(e).__name__, getattr(e, 'errno', None), getattr(e, 'filename', None), str(e)])"
        code += f"try:\n    {call}\nexcept RuntimeError as e:\n    print({report})\nelse:\n    print('null')\n"
        return json.loads(run_python(code).stdout)
    code += f"try:\n    {call}\nexcept RuntimeError as e:\n    print(e)\n"
    return run_python(code).stdout.removesuffix("\n")


@pytest.fixture
def memory_dir(tmp_path):
    """A directory in memory where there is one: a call that writes waits for
    the write or flush under way before it gives up, and on a busy disk that
    alone can take seconds."""
    if not os.path.isdir("/dev/shm"):
        yield tmp_path
        return
    path = tempfile.mkdtemp(dir="/dev/shm", prefix="orvane-test-")
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def write_file(tmp_path):
    """write_file(data, name="f.bin") -> str path."""

    def _write(data, name="f.bin"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return str(path)

    return _write


@pytest.fixture
def public_dir():
    """A directory that an unprivileged user (uid 65534) can enter and write
    (pytest's tmp_path is root-only), for tests that drop root to make
    permissions bite."""
    path = tempfile.mkdtemp(prefix="orvane-public-")
    os.chmod(path, 0o777)
    yield pathlib.Path(path)
    for root, dirs, _ in os.walk(path):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(path)


@pytest.fixture
def shared_dir(public_dir):
    """public_dir as a str."""
    return str(public_dir)


def run_unprivileged(code):
    """Runs code as uid/gid 65534 after the module is imported."""
    return run_python("import os, orvane_core\nos.setgid(65534); os.setuid(65534)\n" + textwrap.dedent(code))


@pytest.fixture(autouse=True)
def _restore_process_state():
    """Tests that force a backend or resize the pool must not leak it."""
    yield
    orvane_core.set_hash_backend("auto")
    orvane_core.set_max_threads(0)
    orvane_core._assume_usable_cpus(0)


# Every worker a pool can have gets a CPU of its own.
MANY_CPUS = 16


@pytest.fixture
def many_cpus():
    """The process taken to have MANY_CPUS CPUs for the test, so that on a
    machine of two the pool sizes of three or more run the arrangements they
    run on a large one (the whole file's own thread, the chain restore).
    _restore_process_state measures again after the test."""
    orvane_core._assume_usable_cpus(MANY_CPUS)


def steps_of_another_thread(call, wanted=1000, most_calls=20):
    """How far a spinning Python thread counts while `call` is inside one of
    the module's functions with no Python of its own running, and the result
    of the first call. The profiler marks the frame that called the function
    and the thread counts only while it is the main thread's frame: a call
    that holds the interpreter lock throughout lets it count not at all. One
    that releases it may end before the thread gets its turn, so the call is
    made again until the thread has counted past `wanted`, at most
    `most_calls` times."""
    main = threading.get_ident()
    state = {"caller": None, "steps": 0}
    stop = threading.Event()

    def profile(frame, event, arg):
        if getattr(arg, "__module__", None) == "orvane_core" and event in ("c_call", "c_return", "c_exception"):
            state["caller"] = frame if event == "c_call" else None

    def spin():
        while not stop.is_set():
            caller = state["caller"]
            if caller is not None and sys._current_frames().get(main) is caller:
                state["steps"] += 1

    thread = threading.Thread(target=spin)
    thread.start()
    calls, first = 0, None
    try:
        sys.setprofile(profile)
        while state["steps"] <= wanted and calls < most_calls:
            result = call()
            first = result if calls == 0 else first
            calls += 1
    finally:
        sys.setprofile(None)
        stop.set()
        thread.join()
    return state["steps"], first


# ---------------------------------------------------------------- a disk with bad sectors


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def physical_blocks(path):
    """(logical start, physical start, length) in file-system blocks, from filefrag."""
    out = run("filefrag", "-v", path)
    block = int(re.search(r"blocks of (\d+) bytes", out).group(1))
    extents = [
        tuple(int(g) for g in m.groups())
        for m in re.finditer(r"^\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+):", out, re.M)
    ]
    return block, extents


@pytest.fixture
def file_with_bad_sectors(tmp_path):
    """A 24 MiB file on a loop-mounted ext4 whose device is cut short under it:
    the first half reads back, reads further on fail with EIO."""
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("losetup", "mkfs.ext4", "filefrag", "mount")):
        pytest.skip("needs root, losetup, mkfs.ext4 and filefrag")
    image, mnt = str(tmp_path / "disk.img"), str(tmp_path / "mnt")
    os.mkdir(mnt)
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    try:
        loop = run("losetup", "--find", "--show", image).strip()
    except subprocess.CalledProcessError as e:
        pytest.skip(f"no loop device: {e.stderr.strip()}")
    mounted = False
    try:
        run("mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal", loop)
        try:
            run("mount", loop, mnt)
        except subprocess.CalledProcessError as e:
            pytest.skip(f"cannot mount: {e.stderr.strip()}")
        mounted = True
        data = pattern_bytes(24 << 20)
        path = os.path.join(mnt, "ckpt.bin")
        with open(path, "wb") as f:
            f.write(data)
            os.fsync(f.fileno())
        block, extents = physical_blocks(path)
        # Remount so that nothing of the file is left in the page cache.
        run("umount", mnt)
        mounted = False
        run("mount", "-o", "ro", loop, mnt)
        mounted = True
        # Cut the device at the block holding file offset 12 MiB; the file
        # reads back up to its first block at or past the cut.
        target = (12 << 20) // block
        logical, physical, _ = next(e for e in extents if e[0] <= target < e[0] + e[2])
        cut = physical + target - logical
        readable = min(lo + max(0, cut - ph) for lo, ph, n in extents if ph + n > cut)
        if readable * block < 1 << 20:
            pytest.skip("unexpected block layout")
        with open(image, "r+b") as f:
            f.truncate(cut * block)
        run("losetup", "--set-capacity", loop)
        yield path, data, readable * block
    finally:
        if mounted:
            subprocess.run(["umount", mnt], check=False)
        subprocess.run(["losetup", "-d", loop], check=False)


# ------------------------------------------------ what removers leave aside

MARKER_PREFIX = ".collect-tmp."
ASIDE_RE = re.compile(r"rest\.tmp\.aside\.([0-9a-f]{62})\.([0-9a-f]{16})")


def aside_path(objects, digest, token):
    """Where a remover with `token` puts object `digest` aside."""
    return os.path.join(objects, digest[:2], f"rest.tmp.aside.{digest[2:]}.{token}")


def set_aside(objects, digest, token):
    """Moves object `digest` aside as a remover with `token` does; its path."""
    path = aside_path(objects, digest, token)
    os.rename(obj(objects, digest), path)
    return path


# Holds a marker's lock as a running remover does, until its stdin closes.
LOCK_HOLDER = """
import fcntl, sys
with open(sys.argv[1], "a") as f:
    fcntl.lockf(f, fcntl.LOCK_EX)
    print("locked", flush=True)
    sys.stdin.read()
"""


@contextlib.contextmanager
def live_remover(objects, token):
    """A second process that holds the lock on the marker of `token`."""
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, os.path.join(objects, MARKER_PREFIX + token)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
        holder.stdout.close()


# Collects a store with every rename held 30 s at its exit: the first one
# renames an object aside, and the collector is killed right there.
HELD_COLLECTOR = """
import os, sys, orvane_core
with open(sys.argv[2], "w") as f:
    f.write(str(os.getpid()))
orvane_core.collect_objects(sys.argv[1], [])
"""


def one_old_object(tmp_path, seed):
    """A store of one object, staged from a small file and made two days old:
    (objects, the source file, the staging result, the object's id)."""
    objects = str(tmp_path / "objects")
    source = tmp_path / "f.bin"
    source.write_bytes(random_bytes(5000, seed))
    staged = orvane_core.stage_cdc(str(source), objects, 1 << 20, 2 << 20, 4 << 20)
    [digest] = [p["hash"] for p in staged["parts"]]
    then = time.time() - 2 * 86400
    os.utime(obj(objects, digest), (then, then))
    return objects, source, staged, digest


def kill_collector_after_its_aside(objects, digest, tmp_path):
    """SIGKILLs a collector of `objects` once it has renamed `digest` aside;
    the aside's path and the remover's token."""
    probe = subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True, text=True) \
        if shutil.which("strace") else None
    if probe is None or probe.returncode != 0:
        pytest.skip("strace cannot trace here: " + (probe.stderr.strip() if probe else "not installed"))
    pid_file = str(tmp_path / "collector.pid")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    child = subprocess.Popen(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=rename,renameat,renameat2",
                              "-e", "inject=rename,renameat,renameat2:delay_exit=30000000",
                              sys.executable, "-c", HELD_COLLECTOR, objects, pid_file], env=env)
    shard = os.path.join(objects, digest[:2])
    try:
        while True:
            found = [ASIDE_RE.fullmatch(n) for n in os.listdir(shard)]
            found = [m for m in found if m and m.group(1) == digest[2:]]
            if found:
                break
            assert child.poll() is None, "the collector ended before it set anything aside"
            time.sleep(0.01)
        with open(pid_file) as f:
            os.kill(int(f.read()), signal.SIGKILL)
    finally:
        child.wait(timeout=60)
    return os.path.join(shard, found[0].group(0)), found[0].group(2)

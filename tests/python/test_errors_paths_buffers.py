"""Python's conventions: OSError classes for failures of the operating system,
os.PathLike paths, and any C-contiguous buffer as data."""
import array
import errno
import hashlib
import os
import pathlib
import pickle
import re
import signal
import sys
import threading

import numpy as np
import pytest

import orvane_core
from conftest import error_in_child, layer, long_objects_root, pattern_bytes, sha, st_bytes

# ---------------------------------------------------------------- failures of the operating system

DATA = pattern_bytes(100_000)
SAFETENSORS = st_bytes({"w": layer(0, len(DATA))}, DATA)
# One chunk for the whole file: its object id is the file's hash.
ONE_CHUNK = (1 << 20, 1 << 21, 1 << 22)


def _input(root, data=DATA, name="in.bin"):
    path = root / name
    path.write_bytes(data)
    os.chmod(path, 0o644)
    return str(path)


def _unreadable(root):
    path = _input(root)
    os.chmod(path, 0)
    return path


def _locked_dir(root):
    """A directory that uid 65534 may neither list nor enter."""
    path = root / "locked"
    path.mkdir()
    os.chmod(path, 0)
    return str(path)


def _read_only_dir(root):
    path = root / "read-only"
    path.mkdir()
    os.chmod(path, 0o555)
    return str(path)


def _store_missing_layer(root, path):
    """A store that uid 65534 may not write, holding every part of `path`
    but its layer."""
    objects = _read_only_dir(root)
    orvane_core.stage_safetensors(path, objects)
    os.remove(os.path.join(objects, sha(DATA)[:2], sha(DATA)[2:]))
    return objects


def _regular_file(root):
    return _input(root, b"x", "plain")


# Each case: (id, setup(root) -> (call, nobody, fsize_limit, class, errno, filename, message)). A
# filename or message given as re.Pattern is matched in full; the others are compared as they are.
CASES = [
    ("missing input, hash_file", lambda r: (
        f"orvane_core.hash_file({str(r / 'nope')!r})", False, None,
        "OrvaneFileNotFoundError", errno.ENOENT, str(r / "nope"), f"File not found: {r / 'nope'}")),
    ("missing input, hash_file_tree", lambda r: (
        f"orvane_core.hash_file_tree({str(r / 'nope')!r}, 4)", False, None,
        "OrvaneFileNotFoundError", errno.ENOENT, str(r / "nope"), f"File not found: {r / 'nope'}")),
    ("missing input, split_and_hash_safetensors", lambda r: (
        f"orvane_core.split_and_hash_safetensors({str(r / 'nope')!r})", False, None,
        "OrvaneFileNotFoundError", errno.ENOENT, str(r / "nope"), f"File not found: {r / 'nope'}")),
    ("missing input, chunk_and_hash_file", lambda r: (
        f"orvane_core.chunk_and_hash_file({str(r / 'nope')!r})", False, None,
        "OrvaneFileNotFoundError", errno.ENOENT, str(r / "nope"), f"File not found: {r / 'nope'}")),
    ("missing input, stage_cdc", lambda r: (
        f"orvane_core.stage_cdc({str(r / 'nope')!r}, {str(r / 'objects')!r})", False, None,
        "OrvaneFileNotFoundError", errno.ENOENT, str(r / "nope"), f"File not found: {r / 'nope'}")),
    ("missing input, stage_safetensors", lambda r: (
        f"orvane_core.stage_safetensors({str(r / 'nope')!r}, {str(r / 'objects')!r})", False, None,
        "OrvaneFileNotFoundError", errno.ENOENT, str(r / "nope"), f"File not found: {r / 'nope'}")),
    ("missing input, hash_and_copy", lambda r: (
        f"orvane_core.hash_and_copy({str(r / 'nope')!r}, {str(r / 'copy')!r})", False, None,
        "OrvaneFileNotFoundError", errno.ENOENT, str(r / "nope"), f"File not found: {r / 'nope'}")),
    ("unreadable input", lambda r: (p := _unreadable(r)) and (
        f"orvane_core.hash_file({p!r})", True, None,
        "OrvanePermissionError", errno.EACCES, p, f"Cannot open file: {p}")),
    ("directory as input, stage_cdc", lambda r: (
        f"orvane_core.stage_cdc({str(r)!r}, {str(r / 'objects')!r})", False, None,
        "OrvaneIsADirectoryError", errno.EISDIR, str(r),
        f"filesystem error: cannot get file size: Is a directory [{r}]")),
    ("directory as input, hash_file", lambda r: (
        f"orvane_core.hash_file({str(r)!r})", False, None,
        "OrvaneIsADirectoryError", errno.EISDIR, str(r), f"Cannot open file: {r}")),
    ("read error", lambda r: (
        "orvane_core.hash_file('/proc/self/mem')", False, None,
        "OrvaneOSError", errno.EIO, "/proc/self/mem", "Read error in file: /proc/self/mem: Input/output error")),
    ("directory as copy destination", lambda r: (p := _input(r)) and (
        f"orvane_core.hash_and_copy({p!r}, {str(r)!r})", False, None,
        "OrvaneIsADirectoryError", errno.EISDIR, str(r), f"Cannot open destination for write: {r}")),
    ("copy destination in a read-only directory", lambda r: (p := _input(r)) and (d := _read_only_dir(r)) and (
        f"orvane_core.hash_and_copy({p!r}, {d + '/copy'!r})", True, None,
        "OrvanePermissionError", errno.EACCES, d + "/copy", f"Cannot open destination for write: {d}/copy")),
    ("full disk, hash_and_copy", lambda r: (p := _input(r)) and (
        f"orvane_core.hash_and_copy({p!r}, {str(r / 'copy')!r})", False, 4096,
        "OrvaneOSError", errno.EFBIG, str(r / "copy"), f"Failed writing to {r / 'copy'}: File too large")),
    ("full disk, stage_cdc", lambda r: (p := _input(r)) and (
        f"orvane_core.stage_cdc({p!r}, {str(r / 'objects')!r}, *{ONE_CHUNK})", False, 4096,
        "OrvaneOSError", errno.EFBIG,
        re.compile(re.escape(f"{r}/objects/{sha(DATA)[:2]}/rest.tmp.") + r"\d+(\.\d+)?"),
        f"Failed writing object {sha(DATA)}: File too large")),
    ("full disk, stage_safetensors spilling a layer", lambda r: (p := _input(r, SAFETENSORS)) and (
        f"orvane_core.stage_safetensors({p!r}, {str(r / 'objects')!r}, 0)", False, 4096,
        "OrvaneOSError", errno.EFBIG, re.compile(re.escape(f"{r}/objects/.stage-tmp.") + r"\d+\.\d+"),
        f"Failed writing temp staging file for layer 'w' in {p}: File too large")),
    ("rename into place fails", lambda r: (p := _input(r)) and (d := long_objects_root(r)) and (
        f"orvane_core.stage_cdc({p!r}, {d!r}, *{ONE_CHUNK})", False, None,
        "OrvaneOSError", errno.ENAMETOOLONG,
        re.compile(re.escape(f"{d}/{sha(DATA)[:2]}/rest.tmp.") + r"\d+(\.\d+)?"),
        f"Failed to publish object {sha(DATA)}: File name too long")),
    ("store below a regular file", lambda r: (f := _regular_file(r)) and (p := _input(r)) and (
        f"orvane_core.stage_cdc({p!r}, {f + '/objects'!r})", False, None,
        "OrvaneOSError", errno.ENOTDIR, f + "/objects",
        f"filesystem error: cannot create directories: Not a directory [{f}/objects]")),
    ("store is a regular file", lambda r: (f := _regular_file(r)) and (p := _input(r, SAFETENSORS)) and (
        f"orvane_core.stage_safetensors({p!r}, {f!r})", False, None,
        "OrvaneOSError", errno.ENOTDIR, f, f"filesystem error: cannot create directories: Not a directory [{f}]")),
    ("shard directory cannot be created", lambda r: (p := _input(r)) and (d := _read_only_dir(r)) and (
        f"orvane_core.stage_cdc({p!r}, {d!r}, *{ONE_CHUNK})", True, None,
        "OrvanePermissionError", errno.EACCES, f"{d}/{sha(DATA)[:2]}",
        f"filesystem error: cannot create directories: Permission denied [{d}/{sha(DATA)[:2]}]")),
    ("read-only store, spilled layer", lambda r: (p := _input(r, SAFETENSORS)) and (d := _store_missing_layer(r, p)) and (
        f"orvane_core.stage_safetensors({p!r}, {d!r}, 0)", True, None,
        "OrvanePermissionError", errno.EACCES, re.compile(re.escape(f"{d}/.stage-tmp.") + r"\d+\.\d+"),
        re.compile(re.escape(f"Cannot open temp staging file: {d}/.stage-tmp.") + r"\d+\.\d+: Permission denied"))),
    ("metadata below a locked directory", lambda r: (d := _locked_dir(r)) and (
        f"orvane_core.get_file_metadata({d + '/f'!r})", True, None,
        "OrvanePermissionError", errno.EACCES, d + "/f", f"filesystem error: exists: Permission denied [{d}/f]")),
    ("locked store to clean", lambda r: (d := _locked_dir(r)) and (
        f"orvane_core.clean_temp_files({d!r})", True, None,
        "OrvanePermissionError", errno.EACCES, d, f"Cannot open objects directory: {d}: Permission denied")),
]


def _matches(expected, actual):
    if isinstance(expected, re.Pattern):
        return isinstance(actual, str) and expected.fullmatch(actual) is not None
    return expected == actual


@pytest.mark.parametrize("setup", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_failure_raises_os_error_class(public_dir, setup):
    call, nobody, fsize_limit, cls, code, filename, message = setup(public_dir)
    # The child catches RuntimeError only: any other class fails the run.
    name, got_errno, got_filename, got_message = error_in_child(call, nobody, fsize_limit, details=True)
    assert (name, got_errno) == (cls, code), got_message
    assert _matches(filename, got_filename), got_filename
    assert _matches(message, got_message), got_message


OS_ERROR_CLASSES = [
    (orvane_core.OrvaneOSError, OSError, None),
    (orvane_core.OrvaneFileNotFoundError, FileNotFoundError, errno.ENOENT),
    (orvane_core.OrvanePermissionError, PermissionError, errno.EACCES),
    (orvane_core.OrvaneIsADirectoryError, IsADirectoryError, errno.EISDIR),
    (orvane_core.OrvaneFileExistsError, FileExistsError, errno.EEXIST),
]


@pytest.mark.parametrize("cls,builtin,code", OS_ERROR_CLASSES, ids=[c[0].__name__ for c in OS_ERROR_CLASSES])
def test_os_error_classes(cls, builtin, code):
    assert issubclass(cls, builtin) and issubclass(cls, RuntimeError) and issubclass(cls, orvane_core.OrvaneOSError)
    assert cls.__module__ == "orvane_core"
    # Python's own errno mapping picks the same builtin.
    if code is not None:
        assert type(OSError(code, os.strerror(code))) is builtin


def test_os_error_attributes_str_and_pickle(tmp_path):
    missing = tmp_path / "nope"
    with pytest.raises(FileNotFoundError) as caught:
        orvane_core.hash_file(missing)
    e = caught.value
    assert (e.errno, e.strerror, e.filename, e.filename2) == (errno.ENOENT, os.strerror(errno.ENOENT), str(missing), None)
    assert str(e) == f"File not found: {missing}" and e.args == (str(e),)
    # A pool worker's failure crosses processes pickled: it must come back whole.
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is type(e) and str(back) == str(e)
    assert (back.errno, back.strerror, back.filename) == (e.errno, e.strerror, e.filename)


def test_failed_rename_names_both_paths(tmp_path):
    path = _input(tmp_path)
    objects = long_objects_root(tmp_path)
    with pytest.raises(OSError) as caught:
        orvane_core.stage_cdc(path, objects, *ONE_CHUNK)
    digest = sha(DATA)
    assert caught.value.filename.startswith(f"{objects}/{digest[:2]}/rest.tmp.")
    assert caught.value.filename2 == f"{objects}/{digest[:2]}/{digest[2:]}"


def test_undecodable_path_in_os_error(tmp_path):
    # The message escapes the byte; filename gives it back as os.fsdecode does.
    missing = os.fsencode(tmp_path) + b"/caf\xe9"
    with pytest.raises(orvane_core.OrvaneFileNotFoundError) as caught:
        orvane_core.hash_file(missing)
    assert str(caught.value) == "File not found: " + os.fsdecode(os.fsencode(tmp_path)) + "/caf\\xe9"
    assert os.fsencode(caught.value.filename) == missing


@pytest.mark.parametrize(
    "call",
    [
        lambda p: orvane_core.stage_safetensors(p, p + ".objects"),  # header checks
        lambda p: orvane_core.stage_cdc(p, p + ".objects", 10, 5, 20),  # chunk-size check
        lambda p: orvane_core.hash_file_tree(p, 0),
    ],
    ids=["bad header", "chunk sizes", "chunk_size 0"],
)
def test_other_failures_stay_plain_runtime_error(write_file, call):
    with pytest.raises(RuntimeError) as caught:
        call(write_file(b"not a safetensors file"))
    assert type(caught.value) is RuntimeError


# ---------------------------------------------------------------- os.PathLike paths


class BytesPath:
    """An os.PathLike whose __fspath__ gives bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


# Every path parameter: (id, call(f, src, dest, objects)), where f wraps the paths.
PATH_CALLS = [
    ("hash_file", lambda f, src, dst, obj: orvane_core.hash_file(f(src))),
    ("hash_file_tree", lambda f, src, dst, obj: orvane_core.hash_file_tree(f(src), 4096)),
    ("hash_file_sequential", lambda f, src, dst, obj: orvane_core.hash_file_sequential(f(src))),
    ("hash_and_copy src_path", lambda f, src, dst, obj: orvane_core.hash_and_copy(f(src), dst)),
    ("hash_and_copy dest_path", lambda f, src, dst, obj: (orvane_core.hash_and_copy(src, f(dst)), pathlib.Path(dst).read_bytes())),
    ("compare_metadata", lambda f, src, dst, obj: (m := orvane_core.get_file_metadata(src)) and (
        orvane_core.compare_metadata(f(src), m["size"], m["mtime_ns"]))),
    ("get_file_metadata",
     lambda f, src, dst, obj: orvane_core.get_file_metadata(f(src)) == orvane_core.get_file_metadata(src)),
    ("split_and_hash_safetensors", lambda f, src, dst, obj: orvane_core.split_and_hash_safetensors(f(src))),
    ("stage_cdc path", lambda f, src, dst, obj: orvane_core.stage_cdc(f(src), obj, 4096, 8192, 16384)),
    ("stage_cdc objects_dir", lambda f, src, dst, obj: (orvane_core.stage_cdc(src, f(obj)), sorted(os.listdir(obj)))),
    ("stage_safetensors path", lambda f, src, dst, obj: orvane_core.stage_safetensors(f(src), obj)),
    ("stage_safetensors objects_dir",
     lambda f, src, dst, obj: (orvane_core.stage_safetensors(src, f(obj)), sorted(os.listdir(obj)))),
    ("chunk_and_hash_file", lambda f, src, dst, obj: orvane_core.chunk_and_hash_file(f(src), 4096, 8192, 16384)),
    ("restore_file objects_dir", lambda f, src, dst, obj: orvane_core.restore_file(
        orvane_core.stage_safetensors(src, obj)["parts"], f(obj), dst)),
    ("restore_file dest", lambda f, src, dst, obj: (orvane_core.restore_file(
        orvane_core.stage_safetensors(src, obj)["parts"], obj, f(dst)), pathlib.Path(dst).read_bytes())),
    ("clean_temp_files", lambda f, src, dst, obj: (
        pathlib.Path(obj).mkdir(exist_ok=True), pathlib.Path(obj, ".chunk-tmp.1").touch(),
        orvane_core.clean_temp_files(f(obj), 0), os.listdir(obj))),
]
WRAPPERS = [pathlib.Path, pathlib.PurePosixPath, BytesPath]


@pytest.mark.parametrize("call", [c[1] for c in PATH_CALLS], ids=[c[0] for c in PATH_CALLS])
@pytest.mark.parametrize("wrap", WRAPPERS, ids=[w.__name__ for w in WRAPPERS])
def test_path_like_same_as_str(tmp_path, call, wrap):
    results = []
    for name, f in [("str", str), ("wrapped", wrap)]:
        root = tmp_path / name
        root.mkdir()
        src = _input(root, SAFETENSORS, "model.safetensors")
        results.append(call(f, src, str(root / "copy.bin"), str(root / "objects")))
    assert results[0] == results[1]


def test_path_like_message_quotes_its_path_text(tmp_path):
    missing = tmp_path / "nope.bin"
    for arg in (missing, BytesPath(missing)):
        with pytest.raises(FileNotFoundError, match=re.escape(f"File not found: {missing}") + "$"):
            orvane_core.hash_file(arg)


class BadPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


@pytest.mark.parametrize("arg", [BadPath(7), BadPath(None), object(), 3.5], ids=["fspath int", "fspath None", "object", "float"])
def test_not_a_path_is_type_error(arg):
    with pytest.raises(TypeError):
        orvane_core.hash_file(arg)


class RaisingPath:
    """An os.PathLike whose __fspath__ raises."""

    def __init__(self, error):
        self.error = error

    def __fspath__(self):
        raise self.error


FSPATH_ERRORS = [KeyboardInterrupt(), MemoryError(), ValueError("no such path"), OSError(5, "I/O error"),
                 TypeError("from __fspath__")]


@pytest.mark.parametrize("call", [c[1] for c in PATH_CALLS], ids=[c[0] for c in PATH_CALLS])
@pytest.mark.parametrize("error", FSPATH_ERRORS, ids=[type(e).__name__ for e in FSPATH_ERRORS])
def test_exception_from_fspath_propagates_unchanged(tmp_path, call, error):
    # As from os.stat and open: not replaced by the binding's TypeError.
    src = _input(tmp_path, SAFETENSORS, "model.safetensors")
    with pytest.raises(type(error)) as raised:
        call(lambda p: RaisingPath(error), src, str(tmp_path / "copy.bin"), str(tmp_path / "objects"))
    assert raised.value is error


# A name that is not UTF-8, in the forms Python gives it: os.fsdecode,
# os.listdir and Path.iterdir hand out a str with surrogate escapes.
UNDECODABLE = b"caf\xe9-\xff"
DECODED_FORMS = [("str", str), ("Path", pathlib.Path)]


@pytest.mark.parametrize("call", [c[1] for c in PATH_CALLS], ids=[c[0] for c in PATH_CALLS])
@pytest.mark.parametrize("form", [f[1] for f in DECODED_FORMS], ids=[f[0] for f in DECODED_FORMS])
def test_name_with_surrogate_escapes_is_encoded_as_os_fsencode_does(tmp_path, call, form):
    results = []
    for name, f in [("bytes", os.fsencode), ("decoded", form)]:
        root = tmp_path / name / os.fsdecode(UNDECODABLE)
        root.mkdir(parents=True)
        src = _input(root, SAFETENSORS, "model.safetensors")
        results.append(call(f, src, str(root / "copy.bin"), str(root / "objects")))
    assert results[0] == results[1]


def test_every_name_the_module_returns_can_be_passed_back(tmp_path):
    objects = tmp_path / "objects"
    objects.mkdir()
    stray = objects / os.fsdecode(UNDECODABLE)
    stray.write_bytes(DATA)
    [foreign] = orvane_core.verify_objects(str(objects))["foreign"]
    assert foreign == str(stray)
    assert orvane_core.hash_file(foreign) == sha(DATA)
    missing = tmp_path / os.fsdecode(UNDECODABLE + b".gone")
    with pytest.raises(FileNotFoundError) as raised:
        orvane_core.hash_file(str(missing))
    assert raised.value.filename == str(missing)
    with pytest.raises(FileNotFoundError):
        orvane_core.hash_file(raised.value.filename)


# ---------------------------------------------------------------- buffers

BUFFERS = [
    ("bytes", b"abc" * 1000, b"abc" * 1000),
    ("bytearray", bytearray(b"xyz" * 7), b"xyz" * 7),
    ("memoryview", memoryview(b"hello"), b"hello"),
    ("contiguous memoryview slice", memoryview(b"0123456789")[2:7], b"23456"),
    ("empty memoryview", memoryview(b""), b""),
    ("memoryview cast to int", memoryview(bytes(range(16))).cast("I"), bytes(range(16))),
    ("array.array of doubles", array.array("d", [1.5, -2.0]), array.array("d", [1.5, -2.0]).tobytes()),
    ("numpy int32 matrix", np.arange(12, dtype=np.int32).reshape(3, 4), np.arange(12, dtype=np.int32).tobytes()),
    ("numpy contiguous row slice", np.arange(20, dtype=np.uint8).reshape(4, 5)[1:3], bytes(range(5, 15))),
    ("str as UTF-8", "d\u00e9j\u00e0 \u6a21\u578b", "d\u00e9j\u00e0 \u6a21\u578b".encode()),
]


@pytest.mark.parametrize("data,expected", [b[1:] for b in BUFFERS], ids=[b[0] for b in BUFFERS])
def test_buffers_hash_like_hashlib(data, expected):
    digest = hashlib.sha256(expected).hexdigest()
    assert orvane_core.hash_bytes(data) == digest
    assert orvane_core._hash_bytes_split(data, [1, 3]) == digest


NOT_CONTIGUOUS = [
    ("strided memoryview", memoryview(b"abcdef")[::2]),
    ("numpy column", np.arange(12, dtype=np.uint8).reshape(3, 4)[:, 1]),
    ("numpy transposed", np.arange(12, dtype=np.int32).reshape(3, 4).T),
]


@pytest.mark.parametrize("data", [b[1] for b in NOT_CONTIGUOUS], ids=[b[0] for b in NOT_CONTIGUOUS])
def test_non_contiguous_buffer_is_type_error(data):
    with pytest.raises(TypeError):
        orvane_core.hash_bytes(data)
    with pytest.raises(TypeError):
        orvane_core._hash_bytes_split(data, [1])


def test_bytearray_cannot_be_resized_while_hashed():
    # The hash runs without the interpreter lock on the bytearray's own bytes:
    # the export it holds makes a resize from another thread fail rather than
    # free the memory under it. The resize is tried while the call is held in
    # its signal check on the main thread, the one place Python runs inside
    # it; a handler knows it is there when the profiler saw the call begin
    # and not end, and the interrupted frame is this one. The resize stays
    # within room the bytearray has spare, so where it is let through, the
    # bytes stay where they are and the test fails rather than the process.
    data = bytearray((256 << 20) + 1)
    del data[-1]
    here, main = sys._getframe().f_code, threading.get_ident()
    state = {"in_call": False, "inside": False}
    ran, tried, done = threading.Event(), threading.Event(), threading.Event()
    outcome = []

    def profile(frame, event, arg):
        if arg is orvane_core.hash_bytes and event in ("c_call", "c_return", "c_exception"):
            state["in_call"] = event == "c_call"

    def on_signal(signum, frame):
        if state["in_call"] and frame.f_code is here and not state["inside"]:
            state["inside"] = True
            ran.set()
            tried.wait()
        ran.set()

    def resize():
        # A signal at a time, each sent once the one before was handled, until
        # one lands inside a call.
        while not done.is_set():
            ran.clear()
            signal.pthread_kill(main, signal.SIGUSR1)
            while not ran.wait(0.01) and not done.is_set():
                pass
            if state["inside"]:
                try:
                    data.extend(b"x")
                    del data[-1]
                    outcome.append("resized")
                except BufferError:
                    outcome.append("refused")
                tried.set()
                return

    old = signal.signal(signal.SIGUSR1, on_signal)
    thread = threading.Thread(target=resize)
    calls = 0
    try:
        thread.start()
        sys.setprofile(profile)
        while not tried.is_set() and calls < 100:  # a call may end before its first check
            digest = orvane_core.hash_bytes(data)
            calls += 1
    finally:
        sys.setprofile(None)
        done.set()
        thread.join(timeout=60)
        signal.signal(signal.SIGUSR1, old)
    assert outcome == ["refused"], f"after {calls} calls: {outcome or 'no signal handled inside a call'}"
    assert digest == hashlib.sha256(data).hexdigest()

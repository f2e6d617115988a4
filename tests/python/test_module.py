"""The module surface: docstrings, signatures and argument conversion."""
import decimal
import fractions
import glob
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvane_core
from conftest import run_python, steps_of_another_thread

FUNCTIONS = [
    "hash_file", "hash_file_tree", "hash_file_sequential", "hash_bytes", "hash_and_copy", "_hash_bytes_split",
    "compare_metadata", "get_file_metadata", "split_and_hash_safetensors", "stage_cdc", "stage_safetensors",
    "chunk_and_hash_file", "set_max_threads", "get_max_threads", "release_pool", "hash_backend",
    "set_hash_backend", "clean_temp_files", "verify_objects", "restore_file", "collect_objects", "load_safetensors",
    "_settle_seconds", "_lane_kernel", "_assume_usable_cpus",
]
OS_ERRORS = [
    "OrvaneOSError", "OrvaneFileNotFoundError", "OrvanePermissionError", "OrvaneIsADirectoryError",
    "OrvaneFileExistsError", "OrvaneIntegrityError",
]

DOCS = {
    "hash_file": "Canonical whole-file SHA-256 (content-addressing object id)",
    "hash_file_tree": "Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)",
    "hash_file_sequential": "Compute standard sequential SHA-256 hash of a file",
    "hash_bytes": "Compute SHA-256 hash of byte string",
    "hash_and_copy": "Read src_path once, hashing and writing to dest_path in the same pass. Returns the canonical "
    "whole-file SHA-256 (identical to hash_file for the same bytes). Caller is responsible for dest_path being a "
    "temp file it atomically publishes.",
    "_hash_bytes_split": "TEST-ONLY, no stability promise: SHA-256 over `data` fed through update() in the given "
    "call-size splits (any leftover feeds as one final call). Backs the V1.5.0 bulk-update rewrite's "
    "randomized-split property test.",
    "compare_metadata": "Fast comparison of file size and modification time",
    "get_file_metadata": "Get file size and modification time (nanoseconds)",
    "split_and_hash_safetensors": "Parse and hash Safetensors layers",
    "stage_cdc": 'V1.6.0: fused single-read staging for CDC-chunked files -- one sequential pass computes the '
    'whole-file hash, cuts and hashes each chunk, AND publishes each chunk directly to objects_dir (skipping '
    "already-existing objects), instead of chunk_and_hash_file's two read passes plus a separate Python-side write "
    'pass. Returns {"whole_hash", "bytes_written", "parts": [{"name","hash","size","offset","written"}]}. '
    "Boundary-identical to chunk_and_hash_file (same CdcCutter) -- see tests/test_core's determinism tests against "
    "it as the oracle.",
    "stage_safetensors": "V1.6.0: fused single-read staging for safetensors files -- one sequential pass parses the "
    "header, hashes each layer (and the whole file), AND publishes each layer directly to objects_dir (skipping "
    "already-existing objects), instead of split_and_hash_safetensors's parallel per-layer re-reads plus a separate "
    "Python-side per-layer write pass. A layer larger than buffer_cap_bytes streams straight to a temp file instead "
    "of buffering in memory. Throws on overlapping declared layer ranges (the caller should fall back to "
    'split_and_hash_safetensors for that file). Returns {"whole_hash", "bytes_written", "parts": '
    '[{"name","hash","size","offset","written"}]} in file order -- byte-identical to split_and_hash_safetensors\'s '
    "per-layer hashes -- see tests/test_core's determinism tests against it as the oracle.",
    "chunk_and_hash_file": "Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk. "
    "Format-agnostic dedup for opaque checkpoint files (.pt/.pth/.ckpt). Returns [{hash, size, offset}] in file "
    "order.",
    "set_max_threads": "Size the shared C++ thread pool used by hash_file_tree/split_and_hash_safetensors/"
    "chunk_and_hash_file. n<=0 means auto (hardware_concurrency()). Call only from the CLI's single main thread "
    "before any hashing/chunking call -- see shared_pool()'s comment. This is the C++ end of OD_THREADS/--threads.",
    "get_max_threads": "Currently configured thread count (0 = auto, capped at 16).",
    "release_pool": "Frees the shared thread pool's OS threads and their read buffers. Safe only between calls, "
    "never while a hashing/chunking call is in flight elsewhere -- the next such call transparently recreates the "
    "pool. Intended for an idle daemon (V1.6.0) to give memory back without exiting the process.",
    "hash_backend": 'Name of the currently selected SHA-256 backend: "sha-ni", "avx2", "arm-sha2", or "scalar". '
    "Resolved once per process (first hash call), honoring OD_SHA256_BACKEND, unless changed via set_hash_backend().",
    "set_hash_backend": 'Test/diagnostic hook: forces the SHA-256 backend by name ("auto"/"scalar"/"sha-ni"/'
    '"avx2"/"arm-sha2") for the rest of the process. Returns False (backend left unchanged) if the name is unknown, '
    "unsupported by this CPU, or fails its correctness self-test -- never raises, since a hashing path this central "
    "must never hard-fail on a bad diagnostic request.",
    "clean_temp_files": "Remove temporary files older than min_age_seconds left in objects_dir by interrupted "
    "staging; objects are never touched.",
    "verify_objects": "Re-hash every object in objects_dir and return a dict: objects (count), bytes (total), "
    "damaged (sorted ids whose bytes do not hash to their name or whose entry is not a regular file), foreign "
    "(sorted paths that are neither objects nor temporary files) and removed (sorted ids). The store is never "
    "changed, unless remove_damaged is true: then every damaged entry that is a regular file or a symbolic link, and "
    "still the very entry found damaged, is removed and listed in removed.",
    "restore_file": "Restore a file from the objects in objects_dir to dest and return a dict: whole_hash (the "
    "SHA-256 of the restored file) and size. parts is an iterable of mappings with \"hash\", \"size\" and "
    "\"offset\" (the \"parts\" of a staging result, in any order) that must cover the file exactly. Every object "
    "is checked against its id on the way, and the whole file against whole_hash when it is given; dest is "
    "replaced all at once, and only when every check has passed.",
    "collect_objects": "Remove every object in objects_dir whose id is not in keep and whose modification time is at "
    "least min_age_seconds old, and return a dict of counts: kept, removed, removed_bytes and young (not kept, but "
    "too recent to remove). Nothing but objects is removed: temporary files, foreign files and shard directories "
    "stay. With dry_run nothing is changed, and removed counts what would be. An object a staging reuses meanwhile "
    "is freshened by it and kept.",
    "_settle_seconds": "TEST-ONLY, no stability promise: the seconds collect_objects and "
    "verify_objects(remove_damaged=True) wait between their two looks at an object in objects_dir when "
    "settle_seconds is not given.",
    "_lane_kernel": "TEST-ONLY, no stability promise: the name of the lane kernel that hashes many streams at once "
    "under the current backend when threads_at_once threads run it together (the pool's work asks for its worker "
    "count).",
    "_assume_usable_cpus": "TEST-ONLY, no stability promise: the CPUs this process may run on are taken to be count "
    "(0: measured again) by the automatic pool size and by every arrangement chosen from the CPUs; a forked child "
    "keeps it.",
    "load_safetensors": "Load the safetensors file whose parts are in objects_dir and return a dict: metadata (the "
    "header's __metadata__ as a dict of str, or None) and tensors ({name: {\"dtype\", \"shape\", \"data\"}}, in "
    "file order). parts is what restore_file takes. Each data is a writable buffer of exactly the tensor's bytes, "
    "copy-on-write: a mapping of the tensor's object where the tensor is one, else a copy; a write never reaches "
    "the store. With verify every object is checked against its id, over the very bytes handed out, before the "
    "call returns.",
}

# Calls that read a whole file take a keyword-only progress callable, and
# their docstrings say so in one added sentence, a paragraph of its own.
WITH_PROGRESS = [
    "hash_file", "hash_file_tree", "hash_file_sequential", "hash_and_copy", "split_and_hash_safetensors",
    "stage_cdc", "stage_safetensors", "chunk_and_hash_file", "verify_objects", "restore_file", "collect_objects",
    "load_safetensors",
]
PROGRESS_DOC = (
    "\n\nIf progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more "
    "with done_bytes equal to total_bytes when it succeeds."
)
for _name in WITH_PROGRESS:
    DOCS[_name] += PROGRESS_DOC

PARAMS = {
    "hash_file": "path",
    "hash_file_tree": "path, chunk_size=8388608, num_threads=0",
    "hash_file_sequential": "path",
    "hash_bytes": "data",
    "hash_and_copy": "src_path, dest_path",
    "_hash_bytes_split": "data, splits",
    "compare_metadata": "path, expected_size, expected_mtime_ns",
    "get_file_metadata": "path",
    "split_and_hash_safetensors": "path",
    "stage_cdc": "path, objects_dir, min_chunk=524288, avg_chunk=2097152, max_chunk=8388608",
    "stage_safetensors": "path, objects_dir, buffer_cap_bytes=33554432",
    "chunk_and_hash_file": "path, min_chunk=524288, avg_chunk=2097152, max_chunk=8388608",
    "set_max_threads": "n",
    "get_max_threads": "",
    "release_pool": "",
    "hash_backend": "",
    "set_hash_backend": "name",
    "clean_temp_files": "objects_dir, min_age_seconds=86400",
    "verify_objects": "objects_dir",
    "restore_file": "parts, objects_dir, dest",
    "collect_objects": "objects_dir, keep",
    "_settle_seconds": "objects_dir",
    "_lane_kernel": "threads_at_once=1",
    "_assume_usable_cpus": "count",
    "load_safetensors": "parts, objects_dir",
}
for _name in WITH_PROGRESS:
    PARAMS[_name] += ", *, progress=None"
PARAMS["restore_file"] = PARAMS["restore_file"].replace("*, ", "*, whole_hash=None, ")
PARAMS["verify_objects"] = PARAMS["verify_objects"].replace("*, ", "*, remove_damaged=False, ")
PARAMS["collect_objects"] = PARAMS["collect_objects"].replace("*, ", "*, min_age_seconds=86400, dry_run=False, ")
for _name in ("verify_objects", "collect_objects"):
    PARAMS[_name] += ", settle_seconds=None"
PARAMS["load_safetensors"] = PARAMS["load_safetensors"].replace("*, ", "*, verify=True, ")
# The type of load_safetensors' "data".
TYPES = ["TensorData"]


def test_module_docstring_and_function_order():
    assert orvane_core.__doc__ == "Orvane-Depot C++ performance core"
    public = [name for name in vars(orvane_core) if not name.startswith("__")]
    assert public == FUNCTIONS + OS_ERRORS + TYPES


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_follows_signature_line(name):
    doc = getattr(orvane_core, name).__doc__
    signature, blank, text = doc.split("\n", 2)
    assert signature.startswith(name + "(") and blank == ""
    assert text.rstrip("\n") == DOCS[name]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_parameter_names_and_defaults(name):
    signature = getattr(orvane_core, name).__doc__.split("\n", 1)[0]
    inner = signature[len(name) + 1 : signature.rindex(")")]
    params = [p.split(":")[0].strip() + ("=" + p.split("=")[1].strip() if "=" in p else "") for p in inner.split(", ") if p]
    assert ", ".join(params) == PARAMS[name]


def test_keyword_arguments_and_defaults(write_file):
    path = write_file(b"0123456789abcdefghijklmnopqrstuv")
    assert orvane_core.hash_file(path=path) == orvane_core.hash_file_sequential(path)
    assert orvane_core.hash_bytes(data=b"abc") == orvane_core.hash_bytes(b"abc")
    assert orvane_core._hash_bytes_split(data=b"abc", splits=[1]) == orvane_core.hash_bytes(b"abc")


U32_MAX, U64_MAX = 2**32 - 1, 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
BAD_INT_CALLS = [
    ("hash_file_tree", ("p", -1)),
    ("hash_file_tree", ("p", U32_MAX + 1)),
    ("hash_file_tree", ("p", 4, 2**31)),
    ("hash_file_tree", ("p", 4.0)),
    ("_hash_bytes_split", (b"x", [-1])),
    ("_hash_bytes_split", (b"x", [U32_MAX + 1])),
    ("_hash_bytes_split", (b"x", "35")),
    ("_hash_bytes_split", (b"x", b"35")),
    ("_hash_bytes_split", (b"x", [1.0])),
    ("compare_metadata", ("p", -1, 0)),
    ("compare_metadata", ("p", U64_MAX + 1, 0)),
    ("compare_metadata", ("p", 0, I64_MAX + 1)),
    ("compare_metadata", ("p", 0, I64_MIN - 1)),
    ("compare_metadata", ("p", 0.0, 0)),
    ("set_max_threads", (2**31,)),
    ("set_max_threads", (1.5,)),
    ("set_max_threads", (None,)),
    ("hash_bytes", (None,)),
    ("hash_bytes", (123,)),
    ("hash_bytes", (memoryview(b"abcdef")[::2],)),
    ("_hash_bytes_split", (memoryview(b"abcdef")[::2], [1])),
    ("hash_file", (None,)),
    ("hash_file", (1,)),
    ("set_hash_backend", (None,)),
    ("stage_cdc", ("p", "d", 0.5)),
    ("stage_safetensors", ("p", "d", -1)),
    ("chunk_and_hash_file", ("p", U64_MAX + 1)),
    ("hash_and_copy", ("p",)),
    ("get_max_threads", (1,)),
    ("_assume_usable_cpus", (2**63,)),
    ("_assume_usable_cpus", (1.0,)),
    ("clean_temp_files", ("d", -1)),
    ("clean_temp_files", ("d", U64_MAX + 1)),
]


@pytest.mark.parametrize("name,args", BAD_INT_CALLS, ids=[f"{n}{a!r}" for n, a in BAD_INT_CALLS])
def test_bad_arguments_raise_type_error(name, args):
    with pytest.raises(TypeError):
        getattr(orvane_core, name)(*args)


class IntLike:
    """Converts to int and float, but is no integer: it has no __index__."""

    def __int__(self):
        return 3

    def __float__(self):
        return 3.0


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Numbers that int() would truncate: refused before any native work starts.
NOT_INTEGERS = [decimal.Decimal("4.5"), decimal.Decimal(4), fractions.Fraction(9, 2), np.float32(7.9), IntLike()]
NOT_INTEGER_CALLS = [
    ("hash_file_tree", lambda v: ("p", v)),
    ("hash_file_tree", lambda v: ("p", 4, v)),
    ("_hash_bytes_split", lambda v: (b"x", [v])),
    ("compare_metadata", lambda v: ("p", v, 0)),
    ("compare_metadata", lambda v: ("p", 0, v)),
    ("set_max_threads", lambda v: (v,)),
    ("stage_cdc", lambda v: ("p", "d", v)),
    ("stage_safetensors", lambda v: ("p", "d", v)),
    ("chunk_and_hash_file", lambda v: ("p", 1, 2, v)),
    ("clean_temp_files", lambda v: ("d", v)),
]


@pytest.mark.parametrize("value", NOT_INTEGERS, ids=repr)
@pytest.mark.parametrize("name,args", NOT_INTEGER_CALLS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(NOT_INTEGER_CALLS)])
def test_integer_parameters_refuse_non_integers(name, args, value):
    # Native work would fail on the missing path "p" with RuntimeError, or
    # change the pool size: a TypeError and an unchanged pool show none ran.
    orvane_core.set_max_threads(5)
    with pytest.raises(TypeError):
        getattr(orvane_core, name)(*args(value))
    assert orvane_core.get_max_threads() == 5
    orvane_core.set_max_threads(0)


@pytest.mark.parametrize("splits", [{3, 5}, {3: 1}.keys(), {3: 1}.values(), {3: 1}.items(), frozenset([3])],
                         ids=["set", "keys", "values", "items", "frozenset"])
def test_splits_refuse_unordered_collections(splits):
    with pytest.raises(TypeError):
        orvane_core._hash_bytes_split(b"abcdef", splits)


@pytest.mark.parametrize("value,expected", [(Index(7), 7), (np.int64(7), 7), (np.uint8(7), 7), (True, 1), (False, 0)],
                         ids=["__index__", "numpy-int64", "numpy-uint8", "True", "False"])
def test_integer_parameters_take_index_objects_and_bools(value, expected):
    orvane_core.set_max_threads(value)
    assert orvane_core.get_max_threads() == expected
    orvane_core.set_max_threads(0)
    data = bytes(range(20))
    assert orvane_core._hash_bytes_split(data, [value, 5]) == orvane_core.hash_bytes(data)
    assert orvane_core.compare_metadata("/nonexistent/orvane", value, value) is False


@pytest.mark.parametrize("n,expected", [(-1, 0), (I64_MIN // 2**32, 0), (2**31 - 1, 16)])
def test_signed_parameter_accepts_negative(n, expected):
    orvane_core.set_max_threads(n)
    assert orvane_core.get_max_threads() == expected


def test_integer_limits_are_accepted(write_file):
    path = write_file(b"x")
    assert orvane_core.compare_metadata(path, U64_MAX, I64_MIN) is False
    assert orvane_core.compare_metadata(path, 1, I64_MAX) is False
    assert orvane_core._hash_bytes_split(b"x", [U32_MAX, 0]) == orvane_core.hash_bytes(b"x")


BUILT_FOR = "%d.%d" % sys.version_info[:2]


def _other_interpreters():
    """One CPython of each other minor version on this machine: the module,
    built for this interpreter's version, must refuse each of them."""
    root = os.path.expanduser("~/.pyenv/versions")
    found = []
    for minor in ("3.9", "3.10", "3.11", "3.12", "3.13"):
        if minor != BUILT_FOR:
            found += sorted(glob.glob(os.path.join(root, minor + ".*", "bin", "python" + minor)))[:1]
    return found


@pytest.mark.parametrize("interpreter", _other_interpreters() or [None])
def test_other_interpreter_is_refused(interpreter):
    if interpreter is None:
        pytest.skip("no other CPython on this machine")
    code = f"""
        import importlib.machinery, importlib.util
        loader = importlib.machinery.ExtensionFileLoader("orvane_core", {orvane_core.__file__!r})
        spec = importlib.util.spec_from_loader("orvane_core", loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(e)
    """
    proc = subprocess.run([interpreter, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    version = subprocess.run([interpreter, "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True).stdout.strip()
    assert proc.stdout.strip() == (
        f"Python version mismatch: module was compiled for Python {BUILT_FOR}, but the interpreter version is "
        f"incompatible: {version}."
    )


def test_module_object_is_reused_for_the_same_name():
    code = """
        import importlib, sys
        import orvane_core
        first = orvane_core
        del sys.modules["orvane_core"]
        again = importlib.import_module("orvane_core")
        print(again.hash_bytes(b"abc") == first.hash_bytes(b"abc"))
    """
    assert run_python(code).stdout.strip() == "True"


def test_only_the_module_entry_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", orvane_core.__file__], capture_output=True, text=True,
                         check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_orvane_core"]


@pytest.mark.parametrize("call", ["hash_bytes", "hash_file", "hash_and_copy", "_hash_bytes_split"])
def test_hashing_releases_the_interpreter_lock(tmp_path, call):
    data = bytes(256 * 1024 * 1024)
    src = tmp_path / "big.bin"
    src.write_bytes(data)
    calls = {
        "hash_bytes": lambda: orvane_core.hash_bytes(data),
        "hash_file": lambda: orvane_core.hash_file(str(src)),
        "hash_and_copy": lambda: orvane_core.hash_and_copy(str(src), str(tmp_path / "copy")),
        "_hash_bytes_split": lambda: orvane_core._hash_bytes_split(data, [1 << 20] * 10),
    }
    during, _ = steps_of_another_thread(calls[call])
    # With the lock held for the whole native call the other thread could not run at all.
    assert during > 1000

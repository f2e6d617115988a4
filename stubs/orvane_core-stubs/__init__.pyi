"""Orvane-Depot C++ performance core"""

import os
import sys
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import SupportsIndex, TypeAlias, TypedDict, type_check_only

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

# Paths: a str is passed on as UTF-8, bytes and bytearray byte for byte, an
# os.PathLike as os.fspath gives it.
_Path: TypeAlias = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]
# Data to hash: a str as UTF-8, or any C-contiguous buffer (bytes, bytearray,
# memoryview, array.array, numpy arrays), hashed in place.
_Data: TypeAlias = str | Buffer
# Names: a str as UTF-8, bytes and bytearray byte for byte.
_StrOrBytes: TypeAlias = str | bytes | bytearray
# Integers: int or anything with __index__ (numpy integers); never a float.
_Int: TypeAlias = SupportsIndex
# Called as progress(done_bytes, total_bytes) on the calling thread while a long
# call works, and once more with done_bytes == total_bytes when it succeeds. An
# exception it raises (like KeyboardInterrupt from Ctrl-C) stops the call.
_Progress: TypeAlias = Callable[[int, int], object] | None

__version__: str

class OrvaneOSError(OSError, RuntimeError):
    """A failure the operating system reported, or a missing path. str() is the
    module's message; errno, strerror and filename (filename2 for a rename)
    are set as for OSError."""

class OrvaneFileNotFoundError(FileNotFoundError, OrvaneOSError):
    """A path that does not exist (errno ENOENT)."""

class OrvanePermissionError(PermissionError, OrvaneOSError):
    """Access denied (errno EACCES or EPERM)."""

class OrvaneIsADirectoryError(IsADirectoryError, OrvaneOSError):
    """A directory where a file was expected (errno EISDIR)."""

class OrvaneFileExistsError(FileExistsError, OrvaneOSError):
    """An entry in the way of one the call had to create (errno EEXIST)."""

class OrvaneIntegrityError(RuntimeError):
    """Bytes that do not hash to the id they were asked for under: a damaged
    object (object_id and path set) or a restored file whose digest differs
    from whole_hash (expected and actual set). str() is the module's message."""

    object_id: str | None
    path: str | None
    expected: str | None
    actual: str | None

@type_check_only
class FileMetadata(TypedDict):
    exists: bool
    size: int
    mtime_ns: int

@type_check_only
class LayerEntry(TypedDict):
    name: str
    hash: str
    size: int
    offset: int

@type_check_only
class ChunkEntry(TypedDict):
    hash: str
    size: int
    offset: int

@type_check_only
class StagedPart(TypedDict):
    name: str
    hash: str
    size: int
    offset: int
    written: bool

@type_check_only
class StagingResult(TypedDict):
    whole_hash: str
    bytes_written: int
    parts: list[StagedPart]

@type_check_only
class TempFilesResult(TypedDict):
    files: int
    bytes: int

@type_check_only
class RestoreResult(TypedDict):
    whole_hash: str
    size: int

@type_check_only
class VerifyResult(TypedDict):
    objects: int
    bytes: int
    damaged: list[str]
    foreign: list[str]
    removed: list[str]

@type_check_only
class CollectResult(TypedDict):
    kept: int
    removed: int
    removed_bytes: int
    young: int

class TensorData:
    """The bytes of a tensor that load_safetensors loaded: a writable, one-dimensional buffer of bytes (format
    "B"), copy-on-write, released when the last reference to it goes."""

    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int, /) -> memoryview: ...

    def __len__(self) -> int: ...

@type_check_only
class LoadedTensor(TypedDict):
    dtype: str
    shape: list[int]
    data: TensorData

@type_check_only
class LoadResult(TypedDict):
    metadata: dict[str, str] | None
    tensors: dict[str, LoadedTensor]

def hash_file(path: _Path, *, progress: _Progress = None) -> str:
    """Canonical whole-file SHA-256 (content-addressing object id)

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def hash_file_tree(
    path: _Path, chunk_size: _Int = 8388608, num_threads: _Int = 0, *, progress: _Progress = None
) -> str:
    """Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def hash_file_sequential(path: _Path, *, progress: _Progress = None) -> str:
    """Compute standard sequential SHA-256 hash of a file

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def hash_bytes(data: _Data) -> str:
    """Compute SHA-256 hash of byte string"""
def hash_and_copy(src_path: _Path, dest_path: _Path, *, progress: _Progress = None) -> str:
    """Read src_path once, hashing and writing to dest_path in the same pass. Returns the canonical whole-file SHA-256
    (identical to hash_file for the same bytes). Caller is responsible for dest_path being a temp file it
    atomically publishes.

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def _hash_bytes_split(data: _Data, splits: Sequence[_Int]) -> str:
    """TEST-ONLY, no stability promise: SHA-256 over `data` fed through update() in the given call-size splits (any
    leftover feeds as one final call). Backs the V1.5.0 bulk-update rewrite's randomized-split property test."""
def compare_metadata(path: _Path, expected_size: _Int, expected_mtime_ns: _Int) -> bool:
    """Fast comparison of file size and modification time"""
def get_file_metadata(path: _Path) -> FileMetadata:
    """Get file size and modification time (nanoseconds)"""
def split_and_hash_safetensors(path: _Path, *, progress: _Progress = None) -> list[LayerEntry]:
    """Parse and hash Safetensors layers

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def stage_cdc(
    path: _Path,
    objects_dir: _Path,
    min_chunk: _Int = 524288,
    avg_chunk: _Int = 2097152,
    max_chunk: _Int = 8388608,
    *,
    progress: _Progress = None,
) -> StagingResult:
    """V1.6.0: fused single-read staging for CDC-chunked files -- one sequential pass computes the whole-file hash,
    cuts and hashes each chunk, AND publishes each chunk directly to objects_dir (skipping already-existing
    objects), instead of chunk_and_hash_file's two read passes plus a separate Python-side write pass. Returns
    {"whole_hash", "bytes_written", "parts": [{"name","hash","size","offset","written"}]}. Boundary-identical to
    chunk_and_hash_file (same CdcCutter) -- see tests/test_core's determinism tests against it as the oracle.

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def stage_safetensors(
    path: _Path, objects_dir: _Path, buffer_cap_bytes: _Int = 33554432, *, progress: _Progress = None
) -> StagingResult:
    """V1.6.0: fused single-read staging for safetensors files -- one sequential pass parses the header, hashes each
    layer (and the whole file), AND publishes each layer directly to objects_dir (skipping already-existing
    objects), instead of split_and_hash_safetensors's parallel per-layer re-reads plus a separate Python-side
    per-layer write pass. A layer larger than buffer_cap_bytes streams straight to a temp file instead of
    buffering in memory. Throws on overlapping declared layer ranges (the caller should fall back to
    split_and_hash_safetensors for that file). Returns {"whole_hash", "bytes_written", "parts":
    [{"name","hash","size","offset","written"}]} in file order -- byte-identical to split_and_hash_safetensors's
    per-layer hashes -- see tests/test_core's determinism tests against it as the oracle.

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def chunk_and_hash_file(
    path: _Path,
    min_chunk: _Int = 524288,
    avg_chunk: _Int = 2097152,
    max_chunk: _Int = 8388608,
    *,
    progress: _Progress = None,
) -> list[ChunkEntry]:
    """Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk. Format-agnostic dedup for opaque
    checkpoint files (.pt/.pth/.ckpt). Returns [{hash, size, offset}] in file order.

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def set_max_threads(n: _Int) -> None:
    """Size the shared C++ thread pool used by hash_file_tree/split_and_hash_safetensors/chunk_and_hash_file. n<=0
    means auto (hardware_concurrency()). Call only from the CLI's single main thread before any hashing/chunking
    call -- see shared_pool()'s comment. This is the C++ end of OD_THREADS/--threads."""
def get_max_threads() -> int:
    """Currently configured thread count (0 = auto, capped at 16)."""
def release_pool() -> None:
    """Frees the shared thread pool's OS threads and their read buffers. Safe only between calls, never while a
    hashing/chunking call is in flight elsewhere -- the next such call transparently recreates the pool.
    Intended for an idle daemon (V1.6.0) to give memory back without exiting the process."""
def hash_backend() -> str:
    """Name of the currently selected SHA-256 backend: "sha-ni", "avx2", "arm-sha2", or "scalar". Resolved once per
    process (first hash call), honoring OD_SHA256_BACKEND, unless changed via set_hash_backend()."""
def set_hash_backend(name: _StrOrBytes) -> bool:
    """Test/diagnostic hook: forces the SHA-256 backend by name ("auto"/"scalar"/"sha-ni"/"avx2"/"arm-sha2") for
    the rest of the process. Returns False (backend left unchanged) if the name is unknown, unsupported by this
    CPU, or fails its correctness self-test -- never raises, since a hashing path this central must never
    hard-fail on a bad diagnostic request."""
def clean_temp_files(objects_dir: _Path, min_age_seconds: _Int = 86400) -> TempFilesResult:
    """Remove temporary files older than min_age_seconds left in objects_dir by interrupted staging; objects are
    never touched."""
def verify_objects(
    objects_dir: _Path, *, remove_damaged: bool = False, progress: _Progress = None, settle_seconds: float | None = None
) -> VerifyResult:
    """Re-hash every object in objects_dir and return a dict: objects (count), bytes (total), damaged (sorted ids
    whose bytes do not hash to their name or whose entry is not a regular file), foreign (sorted paths that are
    neither objects nor temporary files) and removed (sorted ids). The store is never changed, unless
    remove_damaged is true: then every damaged entry that is a regular file or a symbolic link, and still the very
    entry found damaged, is removed and listed in removed.

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def restore_file(
    parts: Iterable[Mapping[str, object]],
    objects_dir: _Path,
    dest: _Path,
    *,
    whole_hash: str | None = None,
    progress: _Progress = None,
) -> RestoreResult:
    """Restore a file from the objects in objects_dir to dest and return a dict: whole_hash (the SHA-256 of the
    restored file) and size. parts is an iterable of mappings with "hash", "size" and "offset" (the "parts" of a
    staging result, in any order) that must cover the file exactly. Every object is checked against its id on the
    way, and the whole file against whole_hash when it is given; dest is replaced all at once, and only when every
    check has passed.

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def collect_objects(
    objects_dir: _Path,
    keep: Iterable[str],
    *,
    min_age_seconds: _Int = 86400,
    dry_run: bool = False,
    progress: _Progress = None,
    settle_seconds: float | None = None,
) -> CollectResult:
    """Remove every object in objects_dir whose id is not in keep and whose modification time is at least
    min_age_seconds old, and return a dict of counts: kept, removed, removed_bytes and young (not kept, but too
    recent to remove). Nothing but objects is removed: temporary files, foreign files and shard directories stay.
    With dry_run nothing is changed, and removed counts what would be. An object a staging reuses meanwhile is
    freshened by it and kept.

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more
    with done_bytes equal to total_bytes when it succeeds."""
def _settle_seconds(objects_dir: _Path) -> float:
    """TEST-ONLY, no stability promise: the seconds collect_objects and verify_objects(remove_damaged=True) wait
    between their two looks at an object in objects_dir when settle_seconds is not given."""
def _lane_kernel(threads_at_once: _Int = 1) -> str:
    """TEST-ONLY, no stability promise: the name of the lane kernel that hashes many streams at once under the
    current backend when threads_at_once threads run it together (the pool's work asks for its worker count)."""
def _assume_usable_cpus(count: _Int) -> None:
    """TEST-ONLY, no stability promise: the CPUs this process may run on are taken to be count (0: measured again)
    by the automatic pool size and by every arrangement chosen from the CPUs; a forked child keeps it."""
def load_safetensors(
    parts: Iterable[Mapping[str, object]],
    objects_dir: _Path,
    *,
    verify: bool = True,
    progress: _Progress = None,
) -> LoadResult:
    """Load the safetensors file whose parts are in objects_dir and return a dict: metadata (the header's __metadata__
    as a dict of str, or None) and tensors ({name: {"dtype", "shape", "data"}}, in file order). parts is what
    restore_file takes. Each data is a writable buffer of exactly the tensor's bytes, copy-on-write: a mapping of
    the tensor's object where the tensor is one, else a copy; a write never reaches the store. With verify every
    object is checked against its id, over the very bytes handed out, before the call returns.

    If progress is given, it is called as progress(done_bytes, total_bytes) while the call works and once more with
    done_bytes equal to total_bytes when it succeeds."""

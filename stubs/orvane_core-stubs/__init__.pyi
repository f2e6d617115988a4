"""Orvane-Depot C++ performance core"""

from collections.abc import Callable, Sequence
from typing import SupportsIndex, TypeAlias, TypedDict, type_check_only

# Paths and data: a str is passed on as UTF-8, bytes and bytearray byte for byte.
_StrOrBytes: TypeAlias = str | bytes | bytearray
# Integers: int or anything with __index__ (numpy integers); never a float.
_Int: TypeAlias = SupportsIndex
# Called as progress(done_bytes, total_bytes) on the calling thread while a long
# call works, and once more with done_bytes == total_bytes when it succeeds. An
# exception it raises (like KeyboardInterrupt from Ctrl-C) stops the call.
_Progress: TypeAlias = Callable[[int, int], object] | None

__version__: str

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

def hash_file(path: _StrOrBytes, *, progress: _Progress = None) -> str: ...
def hash_file_tree(
    path: _StrOrBytes, chunk_size: _Int = 8388608, num_threads: _Int = 0, *, progress: _Progress = None
) -> str: ...
def hash_file_sequential(path: _StrOrBytes, *, progress: _Progress = None) -> str: ...
def hash_bytes(data: _StrOrBytes) -> str: ...
def hash_and_copy(src_path: _StrOrBytes, dest_path: _StrOrBytes, *, progress: _Progress = None) -> str: ...
def _hash_bytes_split(data: _StrOrBytes, splits: Sequence[_Int]) -> str: ...
def compare_metadata(path: _StrOrBytes, expected_size: _Int, expected_mtime_ns: _Int) -> bool: ...
def get_file_metadata(path: _StrOrBytes) -> FileMetadata: ...
def split_and_hash_safetensors(path: _StrOrBytes, *, progress: _Progress = None) -> list[LayerEntry]: ...
def stage_cdc(
    path: _StrOrBytes,
    objects_dir: _StrOrBytes,
    min_chunk: _Int = 524288,
    avg_chunk: _Int = 2097152,
    max_chunk: _Int = 8388608,
    *,
    progress: _Progress = None,
) -> StagingResult: ...
def stage_safetensors(
    path: _StrOrBytes, objects_dir: _StrOrBytes, buffer_cap_bytes: _Int = 33554432, *, progress: _Progress = None
) -> StagingResult: ...
def chunk_and_hash_file(
    path: _StrOrBytes,
    min_chunk: _Int = 524288,
    avg_chunk: _Int = 2097152,
    max_chunk: _Int = 8388608,
    *,
    progress: _Progress = None,
) -> list[ChunkEntry]: ...
def set_max_threads(n: _Int) -> None: ...
def get_max_threads() -> int: ...
def release_pool() -> None: ...
def hash_backend() -> str: ...
def set_hash_backend(name: _StrOrBytes) -> bool: ...
def clean_temp_files(objects_dir: _StrOrBytes, min_age_seconds: _Int = 86400) -> TempFilesResult: ...

"""Whole-file hashing, hash-and-copy and file metadata."""
import hashlib
import os

import pytest

import orvane_core
from conftest import EMPTY_SHA256, error_in_child, pattern_bytes, run_unprivileged

MIB = 1048576
HASH_FILE_FUNCS = [orvane_core.hash_file, orvane_core.hash_file_sequential]


@pytest.mark.parametrize("func", HASH_FILE_FUNCS, ids=["hash_file", "hash_file_sequential"])
@pytest.mark.parametrize("size", [0, 1, MIB - 1, MIB, MIB + 1, 3 * MIB + 7])
def test_hash_file_matches_hashlib(write_file, func, size):
    data = pattern_bytes(size)
    path = write_file(data)
    assert func(path) == hashlib.sha256(data).hexdigest() == orvane_core.hash_bytes(data)


def test_empty_file_hash(write_file):
    assert orvane_core.hash_file(write_file(b"")) == EMPTY_SHA256


def test_non_ascii_path_str_and_bytes(write_file, tmp_path):
    path = write_file(b"caf\xc3\xa9", name="d\u00e9j\u00e0 vu/\u6a21\u578b.bin")
    assert orvane_core.hash_file(path) == hashlib.sha256(b"caf\xc3\xa9").hexdigest()
    assert orvane_core.hash_file(path.encode()) == orvane_core.hash_file(path)
    missing = str(tmp_path / "\u00fcber.bin")
    with pytest.raises(RuntimeError) as err:
        orvane_core.hash_file(missing)
    assert str(err.value) == "File not found: " + missing


def _errors(func, path):
    with pytest.raises(Exception) as err:
        func(path)
    return type(err.value), str(err.value)


@pytest.mark.parametrize(
    "kind,error,message",
    [
        ("missing", orvane_core.OrvaneFileNotFoundError, "File not found: {p}"),
        ("directory", orvane_core.OrvaneIsADirectoryError, "Cannot open file: {p}"),
        ("read-error", orvane_core.OrvaneOSError, "Read error in file: {p}: Input/output error"),
    ],
)
def test_hash_file_failures(tmp_path, kind, error, message):
    path = {
        "missing": str(tmp_path / "nope.bin"),
        "directory": str(tmp_path),
        # Opens fine, then every read at offset 0 fails with EIO.
        "read-error": "/proc/self/mem",
    }[kind]
    for func in HASH_FILE_FUNCS:
        assert _errors(func, path) == (error, message.format(p=path))


def test_unreadable_file_cannot_be_opened(public_dir):
    path = str(public_dir / "secret.bin")
    with open(path, "wb") as f:
        f.write(b"secret")
    os.chmod(path, 0)
    assert error_in_child(f"orvane_core.hash_file({path!r})", nobody=True) == "Cannot open file: " + path


def test_existence_error_other_than_not_found_is_a_filesystem_error(public_dir):
    locked = public_dir / "locked"
    locked.mkdir()
    (locked / "f").write_bytes(b"x")
    os.chmod(locked, 0)
    out = error_in_child(f"orvane_core.hash_file({str(locked / 'f')!r})", nobody=True)
    assert "Permission denied" in out and "exists" in out and not out.startswith("File not found")


def test_embedded_nul_is_refused_not_truncated(write_file):
    path = write_file(b"real file")
    with pytest.raises(ValueError, match="embedded null byte"):
        orvane_core.hash_file(path + "\0.ignored")


# --- hash_and_copy ---------------------------------------------------------


@pytest.mark.parametrize("size", [0, MIB - 1, MIB, MIB + 1])
def test_hash_and_copy_copies_and_hashes(write_file, tmp_path, size):
    data = pattern_bytes(size)
    src = write_file(data)
    dest = tmp_path / "dest.tmp"
    assert orvane_core.hash_and_copy(src, str(dest)) == hashlib.sha256(data).hexdigest() == orvane_core.hash_file(src)
    assert dest.read_bytes() == data


def test_hash_and_copy_truncates_longer_destination(write_file, tmp_path):
    src = write_file(b"short")
    dest = tmp_path / "dest"
    dest.write_bytes(b"x" * 10000)
    orvane_core.hash_and_copy(src, str(dest))
    assert dest.read_bytes() == b"short"


HASH_AND_COPY_FAILURES = {
    "missing_source": (lambda d, src: (d / "missing", d / "out"), "File not found: {d}/missing"),
    "source_is_a_directory": (lambda d, src: (d, d / "out"), "Cannot open file: {d}"),
    "destination_directory_missing": (lambda d, src: (src, d / "no" / "dir" / "out"),
                                      "Cannot open destination for write: {d}/no/dir/out"),
    "unreadable_source": (lambda d, src: ("/proc/self/mem", d / "out"),
                          "Read error in file: /proc/self/mem: Input/output error"),
}


@pytest.mark.parametrize("name", HASH_AND_COPY_FAILURES)
def test_hash_and_copy_failures(write_file, tmp_path, name):
    src = write_file(b"data")
    paths, message = HASH_AND_COPY_FAILURES[name]
    with pytest.raises(RuntimeError) as err:
        orvane_core.hash_and_copy(*(str(p) for p in paths(tmp_path, src)))
    assert str(err.value) == message.format(d=tmp_path)
    # Neither the missing-source nor the unopenable-source case created it.
    assert not (tmp_path / "no").exists()


# (source, destination) as built from the real file "f" in a directory.
SAME_FILE_CASES = {
    "same_path": lambda d: (d / "f", d / "f"),
    "dotted_path": lambda d: (d / "f", d / "." / "f"),
    "hard_link": lambda d: (d / "f", link(d / "hard", d / "f", os.link)),
    "symlink_as_destination": lambda d: (d / "f", link(d / "sym", d / "f", os.symlink)),
    "symlink_as_source": lambda d: (link(d / "sym", d / "f", os.symlink), d / "f"),
    "symlink_chain": lambda d: (d / "f", link(d / "sym2", link(d / "sym1", d / "f", os.symlink), os.symlink)),
}


def link(path, target, make):
    make(target, path)
    return path


@pytest.mark.parametrize("name", sorted(SAME_FILE_CASES))
def test_hash_and_copy_refuses_the_source_as_destination(tmp_path, name):
    data = pattern_bytes(3 * MIB + 7)
    (tmp_path / "f").write_bytes(data)
    src, dest = SAME_FILE_CASES[name](tmp_path)
    with pytest.raises(RuntimeError) as err:
        orvane_core.hash_and_copy(str(src), str(dest))
    assert str(err.value) == "Source and destination are the same file: " + str(dest)
    assert (tmp_path / "f").read_bytes() == data


def test_hash_and_copy_refuses_an_unwritable_source_as_destination_before_opening_it(shared_dir):
    path = os.path.join(shared_dir, "read-only")
    with open(path, "wb") as f:
        f.write(b"kept")
    os.chmod(path, 0o444)
    message = error_in_child(f"orvane_core.hash_and_copy({path!r}, {path!r})", nobody=True)
    assert message == "Source and destination are the same file: " + path


def test_hash_and_copy_to_a_device_that_cannot_be_truncated(write_file):
    data = pattern_bytes(MIB + 3)
    assert orvane_core.hash_and_copy(write_file(data), "/dev/null") == hashlib.sha256(data).hexdigest()


def test_hash_and_copy_missing_source_leaves_no_destination(tmp_path):
    dest = tmp_path / "never"
    with pytest.raises(RuntimeError):
        orvane_core.hash_and_copy(str(tmp_path / "missing"), str(dest))
    assert not dest.exists()


@pytest.mark.parametrize("dest, fsize_limit, reason", [
    ("dest", MIB + 100, "File too large"),
    ("/dev/full", None, "No space left on device"),
])
def test_hash_and_copy_full_disk(write_file, tmp_path, dest, fsize_limit, reason):
    src = write_file(pattern_bytes(3 * MIB))
    dest = str(tmp_path / dest)  # an absolute dest stays as it is
    message = error_in_child(f"orvane_core.hash_and_copy({src!r}, {dest!r})", fsize_limit=fsize_limit)
    assert message == f"Failed writing to {dest}: {reason}"
    if fsize_limit is not None:
        assert os.path.getsize(dest) == fsize_limit  # left in place, partly written


# --- metadata --------------------------------------------------------------

NS_2024 = 1704067200 * 10**9


@pytest.mark.parametrize(
    "mtime_ns,expected",
    [
        (0, -6802270473709551616),
        (100, -6802270473709551516),
        (199, -6802270473709551516),  # below 100 ns is dropped
        (NS_2024, -5098203273709551616),
    ],
)
def test_mtime_value_is_1601_ticks_times_100_wrapped(write_file, mtime_ns, expected):
    path = write_file(b"abc")
    os.utime(path, ns=(mtime_ns, mtime_ns))
    meta = orvane_core.get_file_metadata(path)
    assert list(meta.items()) == [("exists", True), ("size", 3), ("mtime_ns", expected)]
    assert orvane_core.compare_metadata(path, 3, expected) is True


def test_missing_path_metadata(tmp_path):
    path = str(tmp_path / "missing")
    meta = orvane_core.get_file_metadata(path)
    assert list(meta.items()) == [("exists", False), ("size", 0), ("mtime_ns", 0)]
    assert orvane_core.compare_metadata(path, 0, 0) is False


def test_compare_metadata_detects_changes(write_file):
    path = write_file(b"")
    meta = orvane_core.get_file_metadata(path)
    assert meta["exists"] is True and meta["size"] == 0
    assert orvane_core.compare_metadata(path, meta["size"], meta["mtime_ns"])
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 100))
    assert not orvane_core.compare_metadata(path, meta["size"], meta["mtime_ns"])
    with open(path, "ab") as f:
        f.write(b"x")
    new = orvane_core.get_file_metadata(path)
    assert not orvane_core.compare_metadata(path, meta["size"], new["mtime_ns"])
    assert orvane_core.compare_metadata(path, new["size"], new["mtime_ns"])


def test_symlink_reports_target(write_file, tmp_path):
    target = write_file(b"12345")
    os.utime(target, ns=(NS_2024, NS_2024))
    link = tmp_path / "link"
    link.symlink_to(target)
    assert orvane_core.get_file_metadata(str(link)) == orvane_core.get_file_metadata(target)
    assert orvane_core.hash_file(str(link)) == orvane_core.hash_file(target)


def test_metadata_query_failure_raises(public_dir):
    locked = public_dir / "locked"
    locked.mkdir()
    (locked / "f").write_bytes(b"x")
    os.chmod(locked, 0)
    code = f"""
        for call in (lambda: orvane_core.get_file_metadata({str(locked / "f")!r}),
                     lambda: orvane_core.compare_metadata({str(locked / "f")!r}, 1, 0)):
            try:
                call()
                print("no error")
            except RuntimeError as e:
                print("RuntimeError")
    """
    assert run_unprivileged(code).stdout.split() == ["RuntimeError", "RuntimeError"]


def test_path_that_is_not_utf8_is_quoted_readably(tmp_path):
    raw = os.fsencode(tmp_path) + b"/caf\xe9.bin"
    with pytest.raises(RuntimeError) as err:
        orvane_core.hash_file(raw)
    assert str(err.value) == "File not found: " + str(tmp_path) + "/caf\\xe9.bin"
    with open(raw, "wb") as f:
        f.write(b"latin-1 name")
    assert orvane_core.hash_file(raw) == orvane_core.hash_bytes(b"latin-1 name")


def mtime_value(st_mtime_ns):
    # The README's conversion, word for word.
    ticks = st_mtime_ns // 100 + 116444736000000000  # 100 ns ticks since 1601-01-01
    return (ticks * 100 + 2**63) % 2**64 - 2**63  # times 100, wrapped to signed 64 bits


@pytest.mark.parametrize(
    "mtime_ns,expected",
    [
        (0, -6802270473709551616),
        (100, -6802270473709551516),
        (199, -6802270473709551516),  # below 100 ns is dropped
        (1_704_067_200_000_000_000, -5098203273709551616),  # 2024-01-01
        (1_704_067_200_123_456_789, None),
        (-1, None),  # just before 1970
        (-2_000_000_000_000_000_000, None),  # 1906
        (4_102_444_800_000_000_000, None),  # 2100
    ],
)
def test_readme_mtime_conversion_matches_get_file_metadata(write_file, mtime_ns, expected):
    path = write_file(b"x")
    os.utime(path, ns=(mtime_ns, mtime_ns))
    st = os.stat(path)
    meta = orvane_core.get_file_metadata(path)
    assert mtime_value(st.st_mtime_ns) == meta["mtime_ns"]
    assert orvane_core.compare_metadata(path, st.st_size, mtime_value(st.st_mtime_ns))
    if expected is not None:
        assert meta["mtime_ns"] == expected

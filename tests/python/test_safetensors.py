"""split_and_hash_safetensors: header parsing and per-layer hashes."""

import os
import struct

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

import orvane_core
from conftest import EMPTY_SHA256, error_in_child, layer, pattern_bytes, run_python, sha, st_bytes, store_files


def ranges(path):
    """(name, offset, size) of every entry, in result order."""
    return [(r["name"], r["offset"], r["size"]) for r in orvane_core.split_and_hash_safetensors(path)]


TENSOR_SETS = {
    "mixed_dtypes": lambda: {
        "embed.weight": np.arange(4096, dtype=np.float32).reshape(64, 64),
        "norm.bias": np.linspace(-1, 1, 77).astype(np.float16),
        "ids": np.arange(-50, 50, dtype=np.int64),
        "mask": np.array([True, False, True]),
        "scalar": np.array(3.5, dtype=np.float64),
    },
    "zero_size_layers": lambda: {
        "a": np.zeros((0,), dtype=np.float32),
        "b": np.arange(1000, dtype=np.uint8),
        "c": np.zeros((3, 0), dtype=np.int16),
        "d": np.arange(10, dtype=np.int32),
    },
    "many_small": lambda: {f"layers.{i}.w": np.full(i + 1, i, dtype=np.int8) for i in range(60)},
    "unicode_names": lambda: {"模型.权重": np.arange(5, dtype=np.uint8), "é": np.arange(3, dtype=np.uint8)},
}


@pytest.mark.parametrize("kind", sorted(TENSOR_SETS))
def test_layer_hashes_equal_sha256_of_the_tensors_safetensors_loads(tmp_path, kind):
    path = str(tmp_path / "model.safetensors")
    save_file(TENSOR_SETS[kind](), path, metadata={"format": "np"})
    with open(path, "rb") as f:
        raw = f.read()
    d = 8 + struct.unpack("<Q", raw[:8])[0]

    result = orvane_core.split_and_hash_safetensors(path)
    assert [list(r) for r in result] == [["name", "hash", "size", "offset"]] * len(result)
    assert result[0] == {"name": "__header__", "hash": sha(raw[:d]), "size": d, "offset": 0}
    loaded = load_file(path)
    assert sorted(r["name"] for r in result[1:]) == sorted(loaded)
    for r in result[1:]:
        assert r["hash"] == sha(loaded[r["name"]].tobytes()), r["name"]
        assert r["hash"] == sha(raw[r["offset"] : r["offset"] + r["size"]])
    assert [r["offset"] for r in result] == sorted(r["offset"] for r in result)


# (header, data, expected entries after "__header__" as (name, start, size))
# with start relative to the data start.
PARSE_CASES = {
    "empty_object": ("{}", b"", []),
    "zero_size_and_last_byte": ({"z": layer(3, 3), "end": layer(3, 10)}, pattern_bytes(10), [("z", 3, 0), ("end", 3, 7)]),
    "sorted_by_offset": ({"b": layer(4, 6), "c": layer(0, 2), "a": layer(6, 9)}, pattern_bytes(9),
                         [("c", 0, 2), ("b", 4, 2), ("a", 6, 3)]),
    "metadata_skipped_even_with_offsets": ({"__metadata__": {"data_offsets": [0, 4]}, "t": layer(0, 1)},
                                           pattern_bytes(4), [("t", 0, 1)]),
    "member_named_header_is_a_layer": ({"__header__": layer(0, 2)}, pattern_bytes(2), [("__header__", 0, 2)]),
    "other_members_skipped": ({"s": "text", "n": 5, "arr": [0, 1], "nul": None, "no_offsets": {"dtype": "F32"},
                               "ok": layer(0, 4)}, pattern_bytes(4), [("ok", 0, 4)]),
    "floats_truncate": ('{"f":{"data_offsets":[2.9,7.1]}}', pattern_bytes(8), [("f", 2, 5)]),
    "duplicate_key_keeps_last": ('{"k":{"data_offsets":[0,1]},"k":{"data_offsets":[2,5]}}', pattern_bytes(5),
                                 [("k", 2, 3)]),
    "overlaps_allowed": ({"a": layer(0, 6), "b": layer(2, 4)}, pattern_bytes(6), [("a", 0, 6), ("b", 2, 2)]),
    "whitespace_around": (' \n\t{"t":{"data_offsets":[0,1]}} \r\n ', b"x", [("t", 0, 1)]),
    "unicode_escape_name": ('{"\\u00e9\\ud83d\\ude00":{"data_offsets":[0,1]}}', b"x", [("é\U0001F600", 0, 1)]),
}


@pytest.mark.parametrize("name", sorted(PARSE_CASES))
def test_header_members_become_sorted_layer_ranges(write_file, name):
    header, data, expected = PARSE_CASES[name]
    raw = st_bytes(header, data)
    d = len(raw) - len(data)
    result = ranges(write_file(raw))
    assert result[0] == ("__header__", 0, d)
    assert result[1:] == [(n, d + start, size) for n, start, size in expected]


def test_header_filling_the_whole_file(write_file):
    # A declared length of nearly the whole file: allocated only once checked.
    header = "{}" + " " * (5 << 20)
    assert ranges(write_file(st_bytes(header))) == [("__header__", 0, 8 + len(header))]
    bad = '{"t":{"data_offsets":[0,1]}}'
    path = write_file(st_bytes(bad))
    with pytest.raises(RuntimeError) as err:
        orvane_core.split_and_hash_safetensors(path)
    assert str(err.value) == f"Layer 't' data_offsets exceed file size in {path}"


@pytest.mark.parametrize("shape", ["[", '{"k":'])
def test_hundred_thousand_levels_of_nesting(write_file, shape):
    depth = 100_000
    closing = "]" if shape == "[" else "}"
    deep = shape * depth + "0" + closing * depth
    header = '{"__metadata__":{"m":%s},"deep":{"data_offsets":[0,1],"extra":%s},"x":%s}' % (deep, deep, deep)
    assert ranges(write_file(st_bytes(header, b"z"))) == [("__header__", 0, 8 + len(header)), ("deep", 8 + len(header), 1)]


def json_error(prefix):
    return lambda msg: msg.startswith(prefix)


# (bytes or a builder, expected message; "{path}" stands for the path)
FAILURE_CASES = {
    "too_small": (b"\x01\x00\x00\x00\x00\x00\x00", "File too small to be a safetensors file: {path}"),
    "empty_file": (b"", "File too small to be a safetensors file: {path}"),
    "length_exceeds_file": (st_bytes("{}", length=3), "Invalid safetensors header size (exceeds file): {path}"),
    "length_2_64_minus_1": (st_bytes("{}", length=2**64 - 1), "Invalid safetensors header size (exceeds file): {path}"),
    "end_before_start": (st_bytes({"w": {"data_offsets": [5, 4]}}, b"x" * 8),
                         "Invalid data_offsets (end < start) for layer 'w' in {path}"),
    "negative_start_wraps": (st_bytes('{"w":{"data_offsets":[-1,4]}}', b"x" * 8),
                             "Invalid data_offsets (end < start) for layer 'w' in {path}"),
    "end_past_file": (st_bytes({"w": layer(0, 9)}, b"x" * 8), "Layer 'w' data_offsets exceed file size in {path}"),
    # D + end wraps past 2^64 to a small number: must still be refused.
    "end_wraps_past_2_64": (st_bytes({"w": {"data_offsets": [0, 2**64 - 8]}}, b"x" * 8),
                            "Layer 'w' data_offsets exceed file size in {path}"),
    # Numbers of 2^64 or more lie beyond any file; they do not wrap.
    "offsets_2_64_as_integers": (st_bytes('{"w":{"data_offsets":[18446744073709551616,18446744073709551619]}}', b"x" * 8),
                                 "Layer 'w' data_offsets exceed file size in {path}"),
    "offsets_2_64_as_floats": (st_bytes('{"w":{"data_offsets":[1.8446744073709552e19,1.8446744073709552e19]}}', b"x" * 8),
                               "Layer 'w' data_offsets exceed file size in {path}"),
    "end_2_64": (st_bytes('{"w":{"data_offsets":[0,18446744073709551616]}}', b"x" * 8),
                 "Layer 'w' data_offsets exceed file size in {path}"),
    "end_1e300": (st_bytes('{"w":{"data_offsets":[0,1e300]}}', b"x" * 8), "Layer 'w' data_offsets exceed file size in {path}"),
    "start_2_64_end_in_range": (st_bytes('{"w":{"data_offsets":[18446744073709551616,4]}}', b"x" * 8),
                                "Invalid data_offsets (end < start) for layer 'w' in {path}"),
    # A NUL in a layer name does not cut the message short.
    "nul_in_name_end_past_file": (st_bytes('{"a\\u0000b":{"data_offsets":[0,9]}}', b"x" * 8),
                                  "Layer 'a\\x00b' data_offsets exceed file size in {path}"),
    "nul_in_name_end_before_start": (st_bytes('{"\\u0000\\u0000z":{"data_offsets":[5,4]}}', b"x" * 8),
                                     "Invalid data_offsets (end < start) for layer '\\x00\\x00z' in {path}"),
    "empty_json": (st_bytes(""), json_error("[json.exception.parse_error.101]")),
    "comment": (st_bytes("{} // c"), json_error("[json.exception.parse_error.101]")),
    "block_comment": (st_bytes("/* c */ {}"), json_error("[json.exception.parse_error.101]")),
    "trailing_value": (st_bytes("{} {}"), json_error("[json.exception.parse_error.101]")),
    "truncated_json": (st_bytes('{"a":{"data_offsets":[0,'), json_error("[json.exception.parse_error.101]")),
    "invalid_utf8_key": (st_bytes(b'{"\xff\xfe":{"data_offsets":[0,0]}}'), json_error("[json.exception.parse_error.101]")),
    "invalid_utf8_value": (st_bytes(b'{"a":"\xc3\x28"}'), json_error("[json.exception.parse_error.101]")),
    "overlong_utf8": (st_bytes(b'{"\xc0\xaf":1}'), json_error("[json.exception.parse_error.101]")),
    "lone_surrogate_escape": (st_bytes('{"\\ud800":1}'), json_error("[json.exception.parse_error.101]")),
    "number_overflow": (st_bytes('{"a":{"data_offsets":[0,1e400]}}', b"x"),
                        "[json.exception.out_of_range.406] number overflow parsing '1e400'"),
    "string_offset": (st_bytes('{"a":{"data_offsets":["0",1]}}', b"x"),
                      "[json.exception.type_error.302] type must be number, but is string"),
    "bool_offset": (st_bytes('{"a":{"data_offsets":[0,true]}}', b"x"),
                    "[json.exception.type_error.302] type must be number, but is boolean"),
    "null_offset": (st_bytes('{"a":{"data_offsets":[null,1]}}', b"x"),
                    "[json.exception.type_error.302] type must be number, but is null"),
    "object_offsets": (st_bytes('{"a":{"data_offsets":{"x":0,"y":1}}}', b"x"),
                       "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object"),
}


# JSON that parses but is no safetensors header: refused by both readers.
NOT_A_HEADER = "Safetensors header is not a JSON object: {path}"
NOT_TWO_OFFSETS = "Invalid data_offsets (not 2 elements) for layer '{name}' in {path}"
NON_HEADER_CASES = {
    "top_level_array": ('[{"data_offsets":[0,1]},{"data_offsets":[1,3]}]', NOT_A_HEADER),
    "top_level_empty_array": ("[]", NOT_A_HEADER),
    "top_level_string": ('"hello"', NOT_A_HEADER),
    "top_level_number": ("7", NOT_A_HEADER),
    "top_level_null": ("null", NOT_A_HEADER),
    "top_level_bool": (" true ", NOT_A_HEADER),
    "three_offsets": ({"ok": layer(0, 1), "w": {"data_offsets": [0, 1, 2]}}, NOT_TWO_OFFSETS),
    "one_offset": ({"w": {"data_offsets": [1]}}, NOT_TWO_OFFSETS),
    "no_offsets_in_array": ({"w": {"data_offsets": []}}, NOT_TWO_OFFSETS),
    "null_offsets": ({"w": {"data_offsets": None}}, NOT_TWO_OFFSETS),
    "scalar_offsets": ({"w": {"data_offsets": 3}}, NOT_TWO_OFFSETS),
    "nul_in_name": ('{"a\\u0000b":{"data_offsets":[0,1,2]}}', NOT_TWO_OFFSETS.replace("{name}", "a\\x00b")),
}


@pytest.mark.parametrize("call", ["split", "stage"])
@pytest.mark.parametrize("name", sorted(NON_HEADER_CASES))
def test_json_that_is_no_safetensors_header_is_refused(write_file, tmp_path, name, call):
    header, expected = NON_HEADER_CASES[name]
    path = write_file(st_bytes(header, pattern_bytes(8)))
    objects = tmp_path / "objects"
    with pytest.raises(RuntimeError) as err:
        if call == "split":
            orvane_core.split_and_hash_safetensors(path)
        else:
            orvane_core.stage_safetensors(path, str(objects))
    assert str(err.value) == expected.format(path=path, name="w")
    assert not objects.exists() or store_files(str(objects)) == []


@pytest.mark.parametrize("name", sorted(FAILURE_CASES))
def test_parser_failures(write_file, name):
    raw, expected = FAILURE_CASES[name]
    path = write_file(raw)
    with pytest.raises(RuntimeError) as err:
        orvane_core.split_and_hash_safetensors(path)
    message = str(err.value)
    if callable(expected):
        assert expected(message), message
    else:
        assert message == expected.format(path=path)


@pytest.mark.parametrize("header", [
    b"{}\0garbage",
    b'{"x":{"data_offsets":[0,1]}}\0{"y":{"data_offsets":[0,1]}}',
    b'{"x":{"data_offsets":[0,1]}} \n\t\0',
    b"[1,2]\n\n  \0\0",
], ids=["garbage", "second_object", "after_whitespace", "second_line"])
@pytest.mark.parametrize("call", ["split_and_hash_safetensors", "stage_safetensors"])
def test_nul_after_the_value_fails_like_any_other_trailing_byte(tmp_path, header, call):
    # The library's lexer ends its input at a NUL; the whole header must be
    # read. The message is the one for any other invalid byte there.
    def message(raw):
        path = tmp_path / "m.safetensors"
        path.write_bytes(st_bytes(raw, b"x"))
        with pytest.raises(RuntimeError) as err:
            getattr(orvane_core, call)(*([str(path), str(tmp_path / "objects")] if call == "stage_safetensors" else [str(path)]))
        return str(err.value)

    nul = header.index(b"\0")
    other = message(header[:nul] + b"#" + header[nul + 1:])
    assert other.startswith("[json.exception.parse_error.101] ") and other.endswith("#'; expected end of input")
    assert message(header) == other[: -len("#'; expected end of input")] + "<U+0000>'; expected end of input"
    assert not (tmp_path / "objects").exists()


def test_nul_in_a_layer_name_and_undecodable_path_bytes_both_reach_python(tmp_path):
    raw_path = os.fsencode(tmp_path) + b"/\xff\xfe.safetensors"
    with open(raw_path, "wb") as f:
        f.write(st_bytes('{"a\\u0000b":{"data_offsets":[0,9]}}', b"x" * 8))
    for call in (orvane_core.split_and_hash_safetensors, lambda p: orvane_core.stage_safetensors(p, str(tmp_path / "o"))):
        with pytest.raises(RuntimeError) as err:
            call(raw_path)
        assert str(err.value) == f"Layer 'a\\x00b' data_offsets exceed file size in {tmp_path}/\\xff\\xfe.safetensors"


def sparse_safetensors(path, length, size):
    """Prefix announcing `length` header bytes, "{}", then zeros to `size` bytes (no disk used)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", length) + b"{}")
        f.truncate(size)
    return str(path)


@pytest.mark.parametrize("length,size,expected", [
    (100_000_001, 100_000_009, "Safetensors header too large (100000001 bytes): {path}"),
    (2**30 - 8, 2**30, "Safetensors header too large (1073741816 bytes): {path}"),
    (2**62, 2**30, "Invalid safetensors header size (exceeds file): {path}"),  # that check comes first
    # At the limit the header is read; NUL bytes follow "{}".
    (100_000_000, 100_000_008, json_error("[json.exception.parse_error.101] parse error at line 1, column 3: ")),
], ids=["limit_plus_1", "1_gib", "beyond_the_file", "at_the_limit"])
def test_header_length_limit(tmp_path, length, size, expected):
    path = sparse_safetensors(tmp_path / "big.safetensors", length, size)
    for call in (orvane_core.split_and_hash_safetensors, lambda p: orvane_core.stage_safetensors(p, str(tmp_path / "o"))):
        with pytest.raises(RuntimeError) as err:
            call(path)
        message = str(err.value)
        assert expected(message) if callable(expected) else message == expected.format(path=path), message
    assert not (tmp_path / "o").exists()


def test_header_length_over_the_limit_is_refused_before_allocating(tmp_path):
    path = sparse_safetensors(tmp_path / "big.safetensors", 2**30 - 8, 2**30)
    code = f"""
        import resource, orvane_core
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for call in (orvane_core.split_and_hash_safetensors, orvane_core.stage_safetensors):
            try:
                call(*([{path!r}, {str(tmp_path / "o")!r}] if call is orvane_core.stage_safetensors else [{path!r}]))
            except RuntimeError:
                pass
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """
    assert int(run_python(code).stdout) < 64  # MiB; the announced header is 1 GiB


def test_invalid_utf8_gives_a_readable_library_message(write_file):
    # The library quotes the raw bytes it stopped at; they reach Python spelled out.
    with pytest.raises(RuntimeError) as err:
        orvane_core.split_and_hash_safetensors(write_file(st_bytes(b'{"ok":1,"\xe6\xa8\xa1\xff":1}')))
    assert str(err.value) == (
        "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while parsing "
        "object key - invalid string: ill-formed UTF-8 byte; last read: '\"模\\xff'; expected string literal"
    )


def test_missing_file_and_directory(tmp_path):
    missing = str(tmp_path / "nope.safetensors")
    with pytest.raises(RuntimeError) as err:
        orvane_core.split_and_hash_safetensors(missing)
    assert str(err.value) == f"File not found: {missing}"
    # A directory exists but has no file size: the file-system error, naming the query.
    with pytest.raises(RuntimeError, match="file size"):
        orvane_core.split_and_hash_safetensors(str(tmp_path))


def test_unreadable_file_cannot_be_opened(shared_dir):
    path = os.path.join(shared_dir, "secret.safetensors")
    with open(path, "wb") as f:
        f.write(st_bytes("{}"))
    os.chmod(path, 0o600)
    message = error_in_child(f"orvane_core.split_and_hash_safetensors({path!r})", nobody=True)
    assert message == f"Cannot open file: {path}"


SYSFS_SHORT = "/sys/kernel/mm/transparent_hugepage/use_zero_page"


@pytest.mark.skipif(not os.path.exists(SYSFS_SHORT), reason="needs a sysfs attribute")
def test_file_shorter_than_its_reported_size():
    # sysfs reports 4096 bytes for a two-byte attribute: the 8-byte prefix
    # cannot be read although the size says it is there.
    with open(SYSFS_SHORT, "rb") as f:
        assert os.stat(SYSFS_SHORT).st_size >= 8 > len(f.read())
    with pytest.raises(RuntimeError) as err:
        orvane_core.split_and_hash_safetensors(SYSFS_SHORT)
    assert str(err.value) == "Failed to read header size"


def test_gaps_and_trailing_bytes_are_not_hashed_and_overlaps_use_their_own_ranges(write_file):
    data = pattern_bytes(100)
    header = {"a": layer(10, 40), "b": layer(30, 60), "e": layer(70, 70)}
    raw = st_bytes(header, data)
    d = len(raw) - len(data)
    result = orvane_core.split_and_hash_safetensors(write_file(raw))
    assert [(r["name"], r["hash"]) for r in result] == [
        ("__header__", sha(raw[:d])),
        ("a", sha(data[10:40])),
        ("b", sha(data[30:60])),
        ("e", EMPTY_SHA256),
    ]
    # Changing bytes outside every layer changes nothing.
    other = bytearray(raw)
    for i in list(range(d, d + 10)) + list(range(d + 60, len(raw))):
        other[i] ^= 0xFF
    assert orvane_core.split_and_hash_safetensors(write_file(bytes(other), "other.bin")) == result


def test_same_result_with_one_worker_or_many(write_file):
    tensors = {f"t{i}": np.arange(i * 1000, dtype=np.uint8) for i in range(20)}
    path = write_file(b"")
    save_file(tensors, path)
    orvane_core.set_max_threads(1)
    one = orvane_core.split_and_hash_safetensors(path)
    orvane_core.set_max_threads(8)
    assert orvane_core.split_and_hash_safetensors(path) == one

"""SHA-256 of byte strings, split feeding and backend selection."""
import hashlib
import os
import platform

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import orvane_core
from conftest import EMPTY_SHA256, end_to_end, pattern_bytes, run_python, st_bytes

# From FIPS 180-4 examples (NIST CSRC SHA256.pdf and SHA2_Additional.pdf).
FIPS_VECTORS = [
    (b"", EMPTY_SHA256),
    (b"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    (
        b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
    ),
    (b"a" * 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
]

BACKENDS = ["scalar", "sha-ni", "avx2"]


@pytest.fixture(params=BACKENDS)
def backend(request):
    if not orvane_core.set_hash_backend(request.param):
        pytest.skip(f"{request.param} not available on this CPU")
    return request.param


@pytest.mark.parametrize("message,digest", FIPS_VECTORS, ids=["empty", "abc", "448bit", "million-a"])
def test_fips_vectors(backend, message, digest):
    assert orvane_core.hash_bytes(message) == digest
    assert orvane_core._hash_bytes_split(message, [1, 63, 64, 65, 0, 7]) == digest


@pytest.mark.parametrize("n", [55, 56, 63, 64, 65, 119, 120, 127, 128])
def test_padding_boundaries(backend, n):
    data = pattern_bytes(n)
    assert orvane_core.hash_bytes(data) == hashlib.sha256(data).hexdigest()


def test_str_is_hashed_as_utf8_and_bytearray_accepted():
    assert orvane_core.hash_bytes("abc") == orvane_core.hash_bytes(b"abc")
    assert orvane_core.hash_bytes(bytearray(b"abc")) == orvane_core.hash_bytes(b"abc")
    text = "gr\u00fc\u00dfe \u2603"
    assert orvane_core.hash_bytes(text) == hashlib.sha256(text.encode()).hexdigest()


def test_digest_keeps_leading_zeros():
    # SHA-256("0") starts with byte 0x5f; find an input whose digest starts with 0x0.
    data = next(d for d in (str(i).encode() for i in range(1000)) if hashlib.sha256(d).hexdigest()[0] == "0")
    out = orvane_core.hash_bytes(data)
    assert len(out) == 64 and out == hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize(
    "splits",
    [[], [0, 0, 1], [10**6], [3, 5], (3, 5), [4294967295], [1] * 300],
    ids=["none", "zeros", "beyond-end", "list", "tuple", "u32-max", "bytewise"],
)
def test_split_edge_cases(splits):
    data = pattern_bytes(257)
    assert orvane_core._hash_bytes_split(data, splits) == orvane_core.hash_bytes(data)


@settings(max_examples=200, deadline=None)
@given(data=st.binary(max_size=4096), splits=st.lists(st.integers(0, 300), max_size=40))
def test_split_invariance(data, splits):
    assert orvane_core._hash_bytes_split(data, splits) == hashlib.sha256(data).hexdigest()


@pytest.mark.slow
def test_message_over_512_mib_through_several_updates():
    # 2**32 bits and more: the length carries into the upper 32 bits.
    data = bytes(600 * 1024 * 1024 + 13)
    expected = hashlib.sha256(data).hexdigest()
    assert orvane_core._hash_bytes_split(data, [200 * 1024 * 1024 + 1] * 3) == expected
    assert orvane_core.hash_bytes(data) == expected


def test_backends_agree_on_random_data():
    data = os.urandom(100003)
    digests = set()
    for name in BACKENDS:
        if orvane_core.set_hash_backend(name):
            digests.add(orvane_core.hash_bytes(data))
    assert digests == {hashlib.sha256(data).hexdigest()}


def test_parallel_range_hashes_on_every_backend(backend, tmp_path):
    # Ranges of odd lengths, more of them than any kernel has lanes, in
    # batches that refill lanes: the digests hashlib gives each range.
    sizes = [0, 1, 63, 64, 65, 1000, 70000, 3 << 20, 5, 1 << 20, 4095] * 3
    data = os.urandom(sum(sizes))
    st = tmp_path / "m.safetensors"
    header = st_bytes(end_to_end({f"t{i}": n for i, n in enumerate(sizes)}))
    whole = header + data
    st.write_bytes(whole)
    layers = orvane_core.split_and_hash_safetensors(str(st))
    assert [layer["hash"] for layer in layers] == [
        hashlib.sha256(whole[layer["offset"] : layer["offset"] + layer["size"]]).hexdigest() for layer in layers]
    assert [layer["size"] for layer in layers if layer["name"] != "__header__"] == sizes

    plain = tmp_path / "plain.bin"
    plain.write_bytes(data)
    chunks = orvane_core.chunk_and_hash_file(str(plain), 4096, 16384, 65536)
    assert [c["hash"] for c in chunks] == [
        hashlib.sha256(data[c["offset"] : c["offset"] + c["size"]]).hexdigest() for c in chunks]
    chunk = 100003
    parts = "".join(hashlib.sha256(data[i : i + chunk]).hexdigest() for i in range(0, len(data), chunk))
    assert orvane_core.hash_file_tree(str(plain), chunk) == hashlib.sha256(parts.encode()).hexdigest()


def _has_sha_ni():
    with open("/proc/cpuinfo") as f:
        return "sha_ni" in f.read()


def _has_avx2_bmi2():
    if platform.machine() not in ("x86_64", "AMD64"):
        return False
    with open("/proc/cpuinfo") as f:
        flags = f.read().split()
    return {"avx2", "bmi1", "bmi2"} <= set(flags)


# SHA-NI first, then AVX2 on x86-64, else the portable code.
AUTO = "sha-ni" if _has_sha_ni() else "avx2" if _has_avx2_bmi2() else "scalar"
AVX2 = "avx2" if _has_avx2_bmi2() else AUTO


@pytest.mark.parametrize(
    "name,ok,installed",
    [
        ("", True, AUTO),
        ("auto", True, AUTO),
        ("scalar", True, "scalar"),
        ("sha-ni", _has_sha_ni(), AUTO),
        ("arm-sha2", False, AUTO),
        ("avx2", _has_avx2_bmi2(), AVX2),
        ("AVX2", False, AUTO),
        ("SCALAR", False, AUTO),
        ("scalar\0junk", True, "scalar"),
        ("bogus", False, AUTO),
    ],
)
def test_set_hash_backend(name, ok, installed):
    orvane_core.set_hash_backend("scalar")
    assert orvane_core.set_hash_backend(name) is ok
    assert orvane_core.hash_backend() == installed


def test_automatic_choice_is_the_fastest_backend_this_machine_has():
    assert orvane_core.set_hash_backend("auto")
    assert orvane_core.hash_backend() == AUTO


@pytest.mark.parametrize(
    "env_value,expected",
    [
        (None, AUTO),
        ("", AUTO),
        ("scalar", "scalar"),
        ("sha-ni", AUTO),
        ("SCALAR", AUTO),
        ("arm-sha2", AUTO),
        ("avx2", AVX2),
    ],
)
def test_environment_variable_read_once_at_first_hash(env_value, expected):
    code = """
        import os
        import orvane_core
        print(orvane_core.hash_bytes(b"abc"))
        # Changing the variable later has no effect.
        os.environ["OD_SHA256_BACKEND"] = "sha-ni" if orvane_core.hash_backend() == "scalar" else "scalar"
        print(orvane_core.hash_bytes(b"abc"), orvane_core.hash_backend())
    """
    out = run_python(code, env={"OD_SHA256_BACKEND": env_value}).stdout.split()
    abc = FIPS_VECTORS[1][1]
    assert out == [abc, abc, expected]


def test_set_hash_backend_before_hashing_never_reads_environment():
    code = """
        import orvane_core
        print(orvane_core.set_hash_backend("auto"), orvane_core.hash_backend())
    """
    out = run_python(code, env={"OD_SHA256_BACKEND": "scalar"}).stdout.split()
    assert out == ["True", AUTO]


def test_import_starts_no_thread_and_resolves_nothing():
    code = """
        import threading, os
        import orvane_core
        print(len(os.listdir("/proc/self/task")))
    """
    assert run_python(code).stdout.strip() == "1"


LANE_KERNELS = {"sha-ni-x2", "avx2-x8", "avx512-x16", "arm-sha2-lanes", "scalar-lanes"}


@pytest.mark.parametrize("forced", [None, "scalar-lanes", "no-such-kernel"])
def test_lane_kernel_is_chosen_per_count_of_threads_and_forced_for_every_count(forced):
    code = """
        import orvane_core
        counts = [1, 2, 15, 16, 64]
        print(*[orvane_core._lane_kernel(n) for n in counts + counts])
        try:
            orvane_core._lane_kernel(0)
        except ValueError as e:
            print(e)
    """
    out = run_python(code, env={"OD_SHA256_LANES": forced}).stdout.splitlines()
    names = out[0].split()
    assert set(names) <= LANE_KERNELS
    # Each count's choice is made once and kept.
    assert names[:5] == names[5:]
    # Counts above the pool's cap share its choice.
    assert names[3] == names[4]
    if forced == "scalar-lanes":
        assert set(names) == {"scalar-lanes"}
    assert out[1] == "threads_at_once must be at least 1"

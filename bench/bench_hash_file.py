"""hash_file against hashlib's OpenSSL SHA-256 on the same cached 1 GiB file."""
import hashlib

import orvane_core
from common import GIB, MIB, cached_random_file, compare, report


def hashlib_file(path):
    h = hashlib.sha256()
    buf = bytearray(MIB)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            h.update(view[:n])
    return h.hexdigest()


def main(repeats=7):
    path = cached_random_file()
    expected = hashlib_file(path)
    for backend in ("sha-ni", "scalar"):
        if not orvane_core.set_hash_backend(backend):
            print(f"\n{backend}: not available on this CPU")
            continue
        assert orvane_core.hash_file(path) == expected
        results = compare(
            [("hashlib.sha256 (1 MiB readinto)", lambda: hashlib_file(path)),
             (f"hash_file [{backend}]", lambda: orvane_core.hash_file(path))],
            repeats=repeats if backend == "sha-ni" else 3,
        )
        report(f"whole-file SHA-256 of 1 GiB, backend {backend} (median of runs)", results,
               "hashlib.sha256 (1 MiB readinto)", GIB)
    orvane_core.set_hash_backend("auto")


if __name__ == "__main__":
    main()

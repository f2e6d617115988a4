"""hash_file with every backend this CPU has against hashlib's OpenSSL SHA-256 on the same cached 1 GiB file.

hashlib runs three ways, each in a subprocess whose OPENSSL_ia32cap masks processor features: as it is, without its
SHA-extension path (what a processor without SHA-NI gets: its AVX2 code where it has AVX2), and integer-only (no
SHA-NI, AVX, AVX2 or SSSE3), the peer of the portable backend. All cases run interleaved, round after round.

Then the compression functions alone (native sha256_kernel_bench): every build of every backend this CPU runs against
OpenSSL in the same process, as it is and without its SHA path. This comparison is the one this shared machine's
drift cannot move: each kernel's fastest of thousands of passes over a buffer in cache.
"""
import hashlib
import json
import os
import statistics
import subprocess
import sys

import orvane_core
from common import GIB, MIB, build_native_bench, cached_random_file, compare

# OPENSSL_ia32cap: the first word is CPUID leaf 1 (EDX low, ECX high), the
# second leaf 7 (EBX low). SHA is leaf 7 EBX bit 29, AVX2 bit 5; AVX is leaf 1
# ECX bit 28, SSSE3 ECX bit 9.
HASHLIB_VARIANTS = {
    "hashlib": None,
    "hashlib, no SHA path": ":~0x20000000",
    "hashlib, integer only": "~0x1000020000000000:~0x20000020",
}

CHILD = """
import hashlib, json, resource, sys, time
def cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime
buf = bytearray(1 << 20)
view = memoryview(buf)
c0, t0 = cpu(), time.perf_counter()
h = hashlib.sha256()
with open(sys.argv[1], "rb", buffering=0) as f:
    while n := f.readinto(buf):
        h.update(view[:n])
print(json.dumps([time.perf_counter() - t0, cpu() - c0, h.hexdigest()]))
"""


def hashlib_file(path):
    h = hashlib.sha256()
    buf = bytearray(MIB)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            h.update(view[:n])
    return h.hexdigest()


def openssl_env(mask):
    """This process's environment with OPENSSL_ia32cap set to `mask` (None: unset)."""
    env = dict(os.environ)
    env.pop("OPENSSL_ia32cap", None)
    if mask:
        env["OPENSSL_ia32cap"] = mask
    return env


class Child:
    """hashlib in a subprocess with a masked OPENSSL_ia32cap; reports its own wall and CPU time."""

    def __init__(self, path, mask, expected):
        self.path, self.mask, self.expected = path, mask, expected

    def __call__(self):
        out = subprocess.run([sys.executable, "-c", CHILD, self.path], env=openssl_env(self.mask), check=True,
                             capture_output=True, text=True).stdout
        wall, cpu, digest = json.loads(out)
        assert digest == self.expected
        return wall, cpu


def measure_all(cases, repeats):
    """Interleaved rounds; name -> sorted (wall, cpu) lists. Children time themselves."""
    results = {name: [] for name, _ in cases}
    for _ in range(repeats):
        for name, run in cases:
            if isinstance(run, Child):
                results[name].append(run())
            else:
                wall, cpu = compare([(name, run)], repeats=1)[name]
                results[name].append((wall, cpu))
    return results


def main(repeats=5):
    path = cached_random_file()
    expected = hashlib_file(path)
    cases = [(name, Child(path, mask, expected)) for name, mask in HASHLIB_VARIANTS.items()]
    backends = []
    for backend in ("sha-ni", "avx2", "arm-sha2", "scalar"):
        if not orvane_core.set_hash_backend(backend):
            print(f"{backend}: not available on this CPU")
            continue
        assert orvane_core.hash_file(path) == expected
        backends.append(backend)

        def run(backend=backend):
            orvane_core.set_hash_backend(backend)
            assert orvane_core.hash_file(path) == expected
        cases.append((f"hash_file [{backend}]", run))
    orvane_core.set_hash_backend("auto")

    results = measure_all(cases, repeats)
    table = {name: (statistics.median(w for w, _ in runs), statistics.median(c for _, c in runs))
             for name, runs in results.items()}
    print(f"\nwhole-file SHA-256 of 1 GiB, median of {repeats} interleaved rounds")
    for name, (wall, cpu) in table.items():
        print(f"  {name:<26} wall {wall:7.3f} s  cpu {cpu:7.3f} s  {GIB / wall / MIB:6.0f} MiB/s wall"
              f"  {GIB / cpu / MIB:6.0f} MiB/s cpu")
    # Drift only ever adds time, so the fastest rounds are compared too.
    fastest = {name: min(w for w, _ in runs) for name, runs in results.items()}
    print("\nratios, time ours / peer (wall; cpu; fastest wall / fastest wall)")
    for backend in backends:
        name = f"hash_file [{backend}]"
        ours = table[name]
        for peer in HASHLIB_VARIANTS:
            theirs = table[peer]
            print(f"  {backend:<9} vs {peer:<22} {ours[0] / theirs[0]:5.2f}; {ours[1] / theirs[1]:5.2f};"
                  f" {fastest[name] / fastest[peer]:5.2f}")

    exe = build_native_bench("sha256_kernel_bench")
    for name, mask in HASHLIB_VARIANTS.items():
        print(f"\nkernels alone, against OpenSSL as in '{name}'")
        print(subprocess.run([exe, "5000"], env=openssl_env(mask), check=True, capture_output=True,
                             text=True).stdout, end="")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)

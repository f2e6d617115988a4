"""Generates a sample file in a temporary folder, hashes it with the module
and prints what happened."""
import os
import tempfile
import time

import orvane_core

MIB = 1 << 20


def generate(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def main():
    with tempfile.TemporaryDirectory(prefix="orvane-demo-") as work:
        sample = os.path.join(work, "sample.bin")
        generate(sample, 256 * MIB)
        start = time.perf_counter()
        digest = orvane_core.hash_file(sample)
        seconds = time.perf_counter() - start
        print(f"sample file   {sample} ({os.path.getsize(sample) // MIB} MiB)")
        print(f"sha256        {digest}")
        print(f"backend       {orvane_core.hash_backend()}")
        print(f"throughput    {os.path.getsize(sample) / seconds / MIB:.0f} MiB/s")


if __name__ == "__main__":
    main()

"""What the interrupt and progress checks of long calls cost, and how fast
Ctrl-C answers.

1. Cost: each call on a cached 1 GiB file from the main thread (checks on)
   against the same call from a second thread (no checks: only the main
   thread runs signal handlers), back to back in each round so that the
   machine's drift hits both alike: alone, while another Python thread spins
   in pure Python (the interpreter lock is then contended), and with a
   progress callable that formats a line. Beside the wall-time ratio, the CPU
   time of the calling thread (all the checks cost) as a share of the call.
2. Latency: SIGINT sent to a child process 0.5 s into each call on a sparse
   4 GiB file, for every backend this processor has; time until the child's
   KeyboardInterrupt.

    .venv/bin/python bench/bench_checks.py [--repeats 9] [--skip-latency] [--calls NAME...]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time

import orvane_core

from common import DATA_DIR, GIB, MIB, cached_random_file, measure

STORE = os.path.join(DATA_DIR, "checks-store")


def safetensors_of(path, layer_mib=16):
    """A checkpoint whose layers cover the random file's bytes."""
    out = os.path.join(DATA_DIR, "checks-1g.safetensors")
    if not os.path.exists(out):
        size = os.path.getsize(path)
        step = layer_mib * MIB
        header = {f"l{i}": {"dtype": "U8", "shape": [min(step, size - o)], "data_offsets": [o, min(o + step, size)]}
                  for i, o in enumerate(range(0, size, step))}
        text = json.dumps(header).encode()
        with open(out + ".part", "wb") as f, open(path, "rb") as src:
            f.write(struct.pack("<Q", len(text)) + text)
            shutil.copyfileobj(src, f, 64 * MIB)
        os.replace(out + ".part", out)
    return out


def on_thread(fn):
    def run():
        t = threading.Thread(target=fn)
        t.start()
        t.join()
    return run


def empty_store():
    shutil.rmtree(STORE, ignore_errors=True)


class Spinner:
    def __enter__(self):
        self.stop = False
        self.thread = threading.Thread(target=self.spin, daemon=True)
        self.thread.start()
        return self

    def spin(self):
        n = 0
        while not self.stop:
            n += 1

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


LAST_LINE = [""]


def line(done, total):
    """What a command-line tool's progress callable does, short of the terminal."""
    LAST_LINE[0] = f"\r{done / MIB:10.1f} / {total / MIB:.1f} MiB {100 * done / max(total, 1):5.1f}%"


def paired_rounds(cases, repeats):
    """Runs the cases back to back, `repeats` rounds, the order rotating each
    round; name -> list of (wall, cpu), one per round. The CPU time is the
    calling thread's, which is where the checks (and the progress callable)
    run."""
    out = {name: [] for name, *_ in cases}
    for r in range(repeats):
        for name, fn, setup in cases[r % len(cases):] + cases[:r % len(cases)]:
            out[name].append(measure(fn, setup, cpu=time.thread_time))
    return out


def cost(repeats, only):
    path = cached_random_file()
    st = safetensors_of(path)
    calls = {
        "hash_file": (lambda **kw: orvane_core.hash_file(path, **kw), None),
        "hash_file_tree": (lambda **kw: orvane_core.hash_file_tree(path, **kw), None),
        "stage_safetensors": (lambda **kw: orvane_core.stage_safetensors(st, STORE, **kw), empty_store),
        "stage_cdc": (lambda **kw: orvane_core.stage_cdc(path, STORE, **kw), empty_store),
    }
    print(f"\ncost of the checks, 1 GiB cached, backend {orvane_core.hash_backend()}, {repeats} rounds")
    print("  ratio: median over rounds of the call's wall time over the no-checks call's in the same round;")
    print("  checks cpu: CPU time of the calling thread, where the checks run, over the call's wall time")
    for name, (fn, setup) in calls.items():
        if only and name not in only:
            continue
        for label, spinning in (("alone", False), ("spinning thread", True)):
            cases = [("no checks (2nd thread)", on_thread(fn), setup),
                     ("checks (main thread)", fn, setup),
                     ("checks + progress line", lambda: fn(progress=line), setup)]
            if spinning:
                with Spinner():
                    rounds = paired_rounds(cases, repeats)
            else:
                rounds = paired_rounds(cases, repeats)
            base = rounds["no checks (2nd thread)"]
            print(f"  {name} ({label})")
            for case, runs in rounds.items():
                wall = statistics.median(w for w, _ in runs)
                ratio = statistics.median(w / b for (w, _), (b, _) in zip(runs, base))
                share = statistics.median(c / w for w, c in runs)
                print(f"    {case:<24} wall {wall:6.3f} s  ratio x{ratio:6.4f}  checks cpu {100 * share:6.3f}%")
    empty_store()


CHILD = """
import os, sys, time, orvane_core
orvane_core.set_hash_backend(sys.argv[3])
work, objects = sys.argv[1], sys.argv[2]
big, st = os.path.join(work, "sparse-4g.bin"), os.path.join(work, "sparse-4g.safetensors")
data = bytes(4 << 30) if "data" in sys.argv[4] else None
print("ready", flush=True)
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""

LATENCY_CALLS = {
    "hash_file": "orvane_core.hash_file(big)",
    "hash_file_tree": "orvane_core.hash_file_tree(big)",
    "hash_and_copy": "orvane_core.hash_and_copy(big, os.path.join(objects, 'copy'))",
    "split_and_hash_safetensors": "orvane_core.split_and_hash_safetensors(st)",
    "stage_safetensors": "orvane_core.stage_safetensors(st, objects)",
    "chunk_and_hash_file": "orvane_core.chunk_and_hash_file(big)",
    "stage_cdc": "orvane_core.stage_cdc(big, objects)",
    "hash_bytes (4 GiB)": "orvane_core.hash_bytes(data)",
}


def latency():
    big = os.path.join(DATA_DIR, "sparse-4g.bin")
    with open(big, "wb") as f:
        f.truncate(4 * GIB)
    text = json.dumps({f"l{i}": {"dtype": "U8", "shape": [256 * MIB], "data_offsets": [i * 256 * MIB, (i + 1) * 256 * MIB]}
                       for i in range(16)}).encode()
    with open(os.path.join(DATA_DIR, "sparse-4g.safetensors"), "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        f.truncate(8 + len(text) + 4 * GIB)
    backends = [b for b in ("sha-ni", "avx2", "arm-sha2", "scalar") if orvane_core.set_hash_backend(b)]
    orvane_core.set_hash_backend("auto")
    print("\nSIGINT 0.5 s into the call -> KeyboardInterrupt (seconds)")
    print(f"  {'call':<28}" + "".join(f"{b:>10}" for b in backends))
    for name, call in LATENCY_CALLS.items():
        row = []
        for backend in backends:
            objects = os.path.join(DATA_DIR, "latency-store")
            shutil.rmtree(objects, ignore_errors=True)
            os.makedirs(objects)
            child = subprocess.Popen([sys.executable, "-c", CHILD.replace("{call}", call), DATA_DIR, objects,
                                      backend, call], stdout=subprocess.PIPE, text=True)
            assert child.stdout.readline() == "ready\n"
            time.sleep(0.5)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate()
            words = out.split()
            row.append(f"{float(words[1]) - sent:10.3f}" if words[:1] == ["interrupted"] else f"{'finished':>10}")
        print(f"  {name:<28}" + "".join(row))
    shutil.rmtree(os.path.join(DATA_DIR, "latency-store"), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--skip-latency", action="store_true")
    parser.add_argument("--calls", nargs="*", default=[], help="only these calls in the cost part")
    args = parser.parse_args()
    cost(args.repeats, args.calls)
    if not args.skip_latency:
        latency()


if __name__ == "__main__":
    main()

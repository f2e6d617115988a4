"""Helpers shared by the benchmark scripts: cached data files and timing."""
import os
import resource
import statistics
import time

GIB = 1 << 30
MIB = 1 << 20
DATA_DIR = os.environ.get("ORVANE_BENCH_DIR", "/dev/shm/orvane-bench")


def cached_random_file(name="random-1g.bin", size=GIB):
    """A file of random bytes, created once and then read from the page cache."""
    os.makedirs(DATA_DIR, exist_ok=True)
    path = os.path.join(DATA_DIR, name)
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path + ".part", "wb") as f:
            left = size
            while left:
                n = min(left, 64 * MIB)
                f.write(os.urandom(n))
                left -= n
        os.replace(path + ".part", path)
    with open(path, "rb") as f:  # warm the cache
        while f.read(64 * MIB):
            pass
    return path


def cpu_seconds():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def measure(fn, setup=None):
    """Wall and CPU seconds of one call of fn (after setup, untimed)."""
    if setup:
        setup()
    c0, t0 = cpu_seconds(), time.perf_counter()
    fn()
    return time.perf_counter() - t0, cpu_seconds() - c0


def compare(cases, repeats=5):
    """Runs the cases interleaved, `repeats` rounds; returns name -> (median wall, median cpu)."""
    walls = {name: [] for name, *_ in cases}
    cpus = {name: [] for name, *_ in cases}
    for _ in range(repeats):
        for name, fn, *setup in cases:
            wall, cpu = measure(fn, setup[0] if setup else None)
            walls[name].append(wall)
            cpus[name].append(cpu)
    return {name: (statistics.median(walls[name]), statistics.median(cpus[name])) for name in walls}


def report(title, results, baseline, size=None):
    print(f"\n{title}")
    base = results[baseline][0]
    for name, (wall, cpu) in results.items():
        rate = f"{size / wall / MIB:8.0f} MiB/s" if size else ""
        print(f"  {name:<38} wall {wall:7.3f} s  cpu {cpu:7.3f} s  {rate}  ratio vs {baseline}: {wall / base:5.2f}")

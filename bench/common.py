"""Helpers shared by the benchmark scripts: where their data lives, cached
data files, timing and reporting."""
import os
import resource
import statistics
import subprocess
import time

GIB = 1 << 30
MIB = 1 << 20
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The one place for data files and stores; RAM by default, so reads come
# from memory and no figure depends on the disk.
DATA_DIR = os.environ.get("ORVANE_BENCH_DIR", "/dev/shm/orvane-bench")
# Stores that must be on disk (to see the cost of writeback) go here instead.
DISK_DIR = os.path.join(ROOT, "build", "bench-disk")


def build_native_bench(target):
    """Release build of one native benchmark in build/bench, against the
    module's own native library; returns the executable's path."""
    out_dir = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", out_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORVANE_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out_dir, "--target", target], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out_dir, target)


def cached_random_file(name="random-1g.bin", size=GIB):
    """A file of random bytes under DATA_DIR (or at `name` if it is an
    absolute path), created once and then read from the page cache."""
    path = os.path.join(DATA_DIR, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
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


def timed(fn, cpu=cpu_seconds):
    """Wall and CPU seconds of one call of fn, and its result; CPU time of
    all threads (user + system) unless `cpu` names another clock."""
    c0, t0 = cpu(), time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, cpu() - c0, out


def measure(fn, setup=None, cpu=cpu_seconds):
    """Wall and CPU seconds of one call of fn (after setup, untimed)."""
    if setup:
        setup()
    return timed(fn, cpu)[:2]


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


def report_ratios(title, ratios):
    """Prints (label, ratio) pairs measured in the same run."""
    print(f"\n{title}")
    for label, ratio in ratios:
        print(f"  {label:<58} {ratio:5.2f}")

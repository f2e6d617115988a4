import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import orvane_core
from conftest import pattern_bytes, run_python

CHUNK = 4096
HARDWARE = min(len(os.sched_getaffinity(0)), 16)
CPU_CGROUP = "/sys/fs/cgroup/cpu"


@pytest.fixture
def tree_file(write_file):
    """A file of 8 chunks of CHUNK bytes: hashing it uses the pool."""
    return write_file(pattern_bytes(8 * CHUNK))


@pytest.mark.parametrize(
    "n, configured",
    [(-2**31, 0), (-3, 0), (0, 0), (1, 1), (7, 7), (16, 16), (17, 16), (2**31 - 1, 16)],
)
def test_set_max_threads_table(n, configured):
    orvane_core.set_max_threads(n)
    assert orvane_core.get_max_threads() == configured


# Runs in a fresh interpreter, whose only thread besides the pool's workers
# is the main one.
WORKER_PRELUDE = """
import os, time, orvane_core

def workers():
    return set(os.listdir("/proc/self/task")) - {str(os.getpid())}

def settle(n):
    # A joined worker can stay listed for a moment after its join returned.
    deadline = time.monotonic() + 30
    while len(workers()) != n and time.monotonic() < deadline:
        time.sleep(0.001)
    return workers()
"""


def run_counting_workers(code):
    proc = run_python(WORKER_PRELUDE + textwrap.dedent(code))
    return proc.stdout.split()


def test_fresh_process_has_auto_count_and_no_worker():
    assert run_counting_workers("print(orvane_core.get_max_threads(), len(workers()))") == ["0", "0"]


def test_pool_is_built_once_and_sized_by_request(tree_file, write_file):
    small = write_file(pattern_bytes(8 * CHUNK - 1), "small.bin")
    steps = run_counting_workers(
        f"""
        path, small, chunk = {tree_file!r}, {small!r}, {CHUNK}
        orvane_core.hash_file_tree(small, chunk)
        print(len(workers()))  # below eight chunks: no pool
        orvane_core.hash_file_tree(path, chunk)
        first = workers()
        print(len(first))
        orvane_core.hash_file_tree(path, chunk)
        print(workers() == first)  # reused, not rebuilt
        orvane_core.hash_file_tree(path, chunk, 3)
        print(len(settle(3)))
        orvane_core.hash_file_tree(path, chunk, 40)
        capped = settle(16)
        print(len(capped))
        orvane_core.hash_file_tree(path, chunk, 16)
        print(workers() == capped)  # same effective size: kept
        """
    )
    assert steps == ["0", str(HARDWARE), "True", "3", "16", "True"]


def test_set_max_threads_discards_pool_and_release_keeps_count(tree_file):
    steps = run_counting_workers(
        f"""
        path, chunk = {tree_file!r}, {CHUNK}
        orvane_core.release_pool()  # none yet
        orvane_core.set_max_threads(5)
        expected = orvane_core.hash_file_tree(path, chunk)
        five = workers()
        print(len(five))
        orvane_core.set_max_threads(5)  # unchanged value, pool still dropped
        print(len(settle(0)), orvane_core.get_max_threads())
        orvane_core.hash_file_tree(path, chunk)
        print(len(workers()), not (workers() & five))
        orvane_core.release_pool()
        orvane_core.release_pool()
        print(len(settle(0)), orvane_core.get_max_threads())
        print(orvane_core.hash_file_tree(path, chunk) == expected, len(workers()))
        """
    )
    assert steps == ["5", "0", "5", "5", "True", "0", "5", "True", "5"]


def test_assumed_cpus_size_the_automatic_pool_and_a_forked_child_keeps_them(tree_file):
    steps = run_counting_workers(
        f"""
        import sys
        path, chunk = {tree_file!r}, {CHUNK}
        for count, workers_then in ((5, 5), (1024, 16), (0, {HARDWARE})):
            orvane_core._assume_usable_cpus(count)
            orvane_core.hash_file_tree(path, chunk)
            print(len(settle(workers_then)), orvane_core.get_max_threads())
        orvane_core._assume_usable_cpus(3)
        orvane_core.set_max_threads(7)  # a configured count is taken as it is
        orvane_core.hash_file_tree(path, chunk)
        print(len(settle(7)))
        orvane_core.set_max_threads(0)
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            orvane_core.hash_file_tree(path, chunk)
            print(len(settle(3)), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        """
    )
    assert steps == ["5", "0", "16", "0", str(HARDWARE), "0", "7", "3"]


@pytest.mark.parametrize("count", [-1, -2**31, 1025, 2**40])
def test_assumed_cpus_out_of_range_are_refused(count):
    with pytest.raises(ValueError, match=r"^count must be from 0 to 1024$"):
        orvane_core._assume_usable_cpus(count)


def allowed_cpus(count):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < count:
        pytest.skip(f"needs {count} CPUs this process may run on, has {len(cpus)}")
    return cpus[:count]


@pytest.mark.parametrize(
    "cpus, how, configured, expected",
    [
        (1, "taskset", 0, 1),
        (2, "taskset", 0, 2),
        (3, "sched_setaffinity", 0, 3),
        (2, "sched_setaffinity", 5, 5),  # a configured count is taken as it is
    ],
)
def test_auto_size_follows_the_affinity_mask(tree_file, cpus, how, configured, expected):
    chosen = ",".join(map(str, allowed_cpus(cpus)))
    code = WORKER_PRELUDE + textwrap.dedent(
        f"""
        if {how == "sched_setaffinity"}:
            os.sched_setaffinity(0, {{{chosen}}})
        orvane_core.set_max_threads({configured})
        orvane_core.hash_file_tree({tree_file!r}, {CHUNK})
        print(len(workers()))
        """
    )
    command = [sys.executable, "-c", code]
    if how == "taskset":
        if shutil.which("taskset") is None:
            pytest.skip("no taskset on this machine")
        command = ["taskset", "-c", chosen] + command
    proc = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(expected)]


@pytest.fixture
def cpu_cgroup():
    """Makes cgroup v1 CPU groups below the cpu controller's root, removed after."""
    made = []

    def make(name, quota_us, period_us=100000, parent=CPU_CGROUP):
        path = os.path.join(parent, name)
        try:
            os.mkdir(path)
        except OSError as e:
            pytest.skip(f"cannot create a cgroup under {parent}: {e}")
        made.append(path)
        with open(os.path.join(path, "cpu.cfs_period_us"), "w") as f:
            f.write(str(period_us))
        with open(os.path.join(path, "cpu.cfs_quota_us"), "w") as f:
            f.write(str(quota_us))
        return path

    if not os.path.isfile(os.path.join(CPU_CGROUP, "cpu.cfs_quota_us")):
        pytest.skip(f"no cgroup v1 cpu controller at {CPU_CGROUP}")
    yield make
    for path in reversed(made):
        for _ in range(100):
            try:
                os.rmdir(path)
                break
            except OSError:
                # The child's exit may reach the cgroup a moment after its wait returned.
                time.sleep(0.05)


@pytest.mark.parametrize(
    "quota_us, parent_quota_us, cpus, expected",
    [
        (250000, None, None, 3),  # 2.5 CPUs, rounded up
        (100000, None, None, 1),
        (30000, None, None, 1),  # less than one CPU still gets a worker
        (-1, 200000, None, 2),  # a parent's limit binds the cgroups below it
        (150000, 300000, None, 2),  # and its own when that is tighter
        (800000, None, 2, 2),  # the affinity mask is tighter than the quota
    ],
)
def test_auto_size_follows_a_cgroup_cpu_quota(tree_file, cpu_cgroup, quota_us, parent_quota_us, cpus, expected):
    if cpus is not None:
        allowed_cpus(cpus)
    if expected > HARDWARE:
        pytest.skip(f"needs {expected} CPUs this process may run on")
    parent = CPU_CGROUP
    tag = f"orvane_test_{os.getpid()}"
    if parent_quota_us is not None:
        parent = cpu_cgroup(tag + "_parent", parent_quota_us)
    group = cpu_cgroup(tag, quota_us, parent=parent)
    affinity = "" if cpus is None else f"os.sched_setaffinity(0, {set(allowed_cpus(cpus))!r})"
    steps = run_counting_workers(
        f"""
        with open({os.path.join(group, "cgroup.procs")!r}, "w") as f:
            f.write(str(os.getpid()))
        {affinity}
        orvane_core.hash_file_tree({tree_file!r}, {CHUNK})
        print(len(workers()))
        """
    )
    assert steps == [str(expected)]


def run_with_guard(code):
    """Runs code in a fresh interpreter; a hang fails instead of blocking the
    suite, and takes the processes it forked down with it."""
    with subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    ) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


@pytest.mark.parametrize(
    "before_exit",
    ["pass", "orvane_core.hash_file_tree(path, 4, 3)", "orvane_core.release_pool()", "orvane_core.set_max_threads(1)"],
)
def test_interpreter_exits_cleanly_with_or_without_a_pool(tree_file, before_exit):
    proc = run_with_guard(
        f"""
        import orvane_core
        path = {tree_file!r}
        orvane_core.hash_file_tree(path, 4)
        {before_exit}
        print("done")
        """
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "done\n", "")


def test_forked_child_gets_a_working_pool_and_exits(tree_file):
    proc = run_with_guard(
        f"""
        import os, sys, orvane_core
        path = {tree_file!r}
        expected = orvane_core.hash_file_tree(path, 4)  # the parent's pool has workers now
        pid = os.fork()
        if pid == 0:
            # The workers did not come along; the child must not wait on them.
            ok = orvane_core.hash_file_tree(path, 4) == expected
            sys.exit(0 if ok else 3)  # normal interpreter exit, process-end hooks included
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), orvane_core.hash_file_tree(path, 4) == expected)
        """
    )
    assert (proc.returncode, proc.stdout) == (0, "0 True\n"), proc.stderr


def test_interpreter_exits_while_a_daemon_thread_is_hashing(tmp_path):
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(256 << 20)
    proc = run_with_guard(
        f"""
        import os, threading, orvane_core
        path = {str(path)!r}

        def file_is_open():
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink("/proc/self/fd/" + fd) == path:
                        return True
                except OSError:
                    pass
            return False

        worker = threading.Thread(target=orvane_core.hash_file_tree, args=(path, 1 << 16, 2), daemon=True)
        worker.start()
        while worker.is_alive() and not file_is_open():
            pass
        print("exiting with the call in flight" if worker.is_alive() else "call already over")
        """
    )
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert proc.stdout in ("exiting with the call in flight\n", "call already over\n")

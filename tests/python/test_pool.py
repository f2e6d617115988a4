import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import orvane_core
from conftest import pattern_bytes, run_python

CHUNK = 4096
HARDWARE = min(os.cpu_count() or 1, 16)


def native_threads():
    return len(os.listdir("/proc/self/task"))


def settled_threads(expected):
    """Thread count once it reaches `expected`; a joined thread can linger
    in /proc for a moment after its join returned."""
    deadline = time.monotonic() + 30
    while native_threads() != expected and time.monotonic() < deadline:
        time.sleep(0.001)
    return native_threads()


@pytest.fixture
def tree_file(write_file):
    """A file of 8 chunks of CHUNK bytes: hashing it uses the pool."""
    return write_file(pattern_bytes(8 * CHUNK))


@pytest.fixture
def baseline():
    orvane_core.release_pool()
    return settled_threads(native_threads())


@pytest.mark.parametrize(
    "n, configured",
    [(-2**31, 0), (-3, 0), (0, 0), (1, 1), (7, 7), (16, 16), (17, 16), (2**31 - 1, 16)],
)
def test_set_max_threads_table(n, configured):
    orvane_core.set_max_threads(n)
    assert orvane_core.get_max_threads() == configured


def test_fresh_process_has_auto_count_and_no_worker():
    proc = run_python(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import orvane_core
        print(orvane_core.get_max_threads(), len(os.listdir("/proc/self/task")) - before)
        """
    )
    assert proc.stdout.split() == ["0", "0"]


def test_pool_is_built_once_and_sized_by_request(tree_file, write_file, baseline):
    small = write_file(pattern_bytes(8 * CHUNK - 1), "small.bin")
    orvane_core.hash_file_tree(small, CHUNK)
    assert native_threads() == baseline  # below eight chunks: no pool

    orvane_core.hash_file_tree(tree_file, CHUNK)
    assert native_threads() == baseline + HARDWARE
    orvane_core.hash_file_tree(tree_file, CHUNK)
    assert native_threads() == baseline + HARDWARE  # reused

    orvane_core.hash_file_tree(tree_file, CHUNK, 3)
    assert settled_threads(baseline + 3) == baseline + 3  # replaced
    orvane_core.hash_file_tree(tree_file, CHUNK, 40)
    assert settled_threads(baseline + 16) == baseline + 16  # capped
    orvane_core.hash_file_tree(tree_file, CHUNK, 16)
    assert native_threads() == baseline + 16  # same effective size: kept


def test_set_max_threads_discards_pool_on_every_call(tree_file, baseline):
    orvane_core.set_max_threads(5)
    orvane_core.hash_file_tree(tree_file, CHUNK)
    assert native_threads() == baseline + 5
    orvane_core.set_max_threads(5)
    assert settled_threads(baseline) == baseline
    assert orvane_core.get_max_threads() == 5
    orvane_core.hash_file_tree(tree_file, CHUNK)
    assert native_threads() == baseline + 5


def test_release_pool_keeps_configured_count(tree_file, baseline):
    orvane_core.release_pool()  # no pool yet
    orvane_core.set_max_threads(2)
    expected = orvane_core.hash_file_tree(tree_file, CHUNK)
    assert native_threads() == baseline + 2
    orvane_core.release_pool()
    orvane_core.release_pool()
    assert settled_threads(baseline) == baseline
    assert orvane_core.get_max_threads() == 2
    assert orvane_core.hash_file_tree(tree_file, CHUNK) == expected
    assert native_threads() == baseline + 2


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

"""Input that cannot seek: a FIFO or a pipe is hashed front to back by the
calls that read once; the calls that need the size first refuse it."""
import os
import subprocess
import sys
import threading

import pytest

import orvane_core
from conftest import MIB, interrupt_child, opened, pattern_bytes, run_python, sha

DATA = pattern_bytes(3 * MIB + 7)  # whole blocks and a short one
HELD_BACK = 1000  # written only once progress has been seen with the total unknown


def call(name, path, dest, progress):
    if name == "hash_and_copy":
        return orvane_core.hash_and_copy(path, dest, progress=progress)
    return getattr(orvane_core, name)(path, progress=progress)


def fifo_source(tmp_path):
    """(path, open the writing end, end the reading side so a writer cannot block)."""
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    return path, lambda: open(path, "wb", buffering=0), lambda: os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))


def pipe_source(tmp_path):
    read_end, write_end = os.pipe()
    return f"/dev/fd/{read_end}", lambda: os.fdopen(write_end, "wb", buffering=0), lambda: os.close(read_end)


@pytest.mark.parametrize("source", [fifo_source, pipe_source], ids=["fifo", "pipe"])
@pytest.mark.parametrize("name", ["hash_file", "hash_file_sequential", "hash_and_copy"])
def test_reads_a_pipe_with_progress_of_unknown_total(tmp_path, name, source):
    path, open_writer, end_reading = source(tmp_path)
    dest = str(tmp_path / "copy")
    reports = []
    unknown_seen = threading.Event()

    def progress(done, total):
        reports.append((done, total))
        if total == 0:
            unknown_seen.set()

    def feed():
        with open_writer() as f:
            f.write(DATA[:-HELD_BACK])
            unknown_seen.wait(timeout=120)  # the call cannot end before this
            f.write(DATA[-HELD_BACK:])

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        digest = call(name, path, dest, progress)
    finally:
        unknown_seen.set()
        end_reading()
        writer.join()
    assert digest == sha(DATA)
    if name == "hash_and_copy":
        with open(dest, "rb") as f:
            assert f.read() == DATA
    assert unknown_seen.is_set()
    assert all(total == 0 for _, total in reports[:-1])
    assert reports[-1] == (len(DATA), len(DATA))
    done = [d for d, _ in reports]
    assert done == sorted(done)


CHILD_READING_STDIN = """
import sys, orvane_core
if sys.argv[1] == "hash_and_copy":
    print(orvane_core.hash_and_copy("/dev/stdin", sys.argv[2]))
else:
    print(getattr(orvane_core, sys.argv[1])("/dev/stdin"))
"""


@pytest.mark.parametrize("name", ["hash_file", "hash_file_sequential", "hash_and_copy"])
def test_reads_standard_input_from_a_pipe(tmp_path, name):
    dest = str(tmp_path / "copy")
    out = subprocess.run([sys.executable, "-c", CHILD_READING_STDIN, name, dest], input=DATA, capture_output=True,
                         check=True, timeout=600).stdout
    assert out.decode().strip() == sha(DATA)
    if name == "hash_and_copy":
        with open(dest, "rb") as f:
            assert f.read() == DATA


SIZE_FIRST_CALLS = {
    "hash_file_tree": "orvane_core.hash_file_tree(path)",
    "split_and_hash_safetensors": "orvane_core.split_and_hash_safetensors(path)",
    "chunk_and_hash_file": "orvane_core.chunk_and_hash_file(path)",
    "stage_cdc": "orvane_core.stage_cdc(path, objects)",
    "stage_safetensors": "orvane_core.stage_safetensors(path, objects)",
}


@pytest.mark.parametrize("name", sorted(SIZE_FIRST_CALLS))
def test_calls_that_need_the_size_first_refuse_a_pipe(tmp_path, name):
    # In a child, with nobody writing: a call that opened the FIFO would
    # wait for a writer instead of failing.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    objects = str(tmp_path / "objects")
    code = f"""
        import orvane_core
        objects = {objects!r}
        for path in ({fifo!r}, "/dev/stdin"):
            try:
                {SIZE_FIRST_CALLS[name]}
                print("returned")
            except RuntimeError as e:
                print(e)
    """
    out = run_python(code, stdin=subprocess.PIPE).stdout.splitlines()
    assert out == [f"Cannot seek in file: {fifo}", "Cannot seek in file: /dev/stdin"]
    if os.path.exists(objects):
        assert os.listdir(objects) == []


SILENT_PIPE_CHILD = """
import os, signal, sys, threading, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
fifo, name = sys.argv[1], sys.argv[2]
release = threading.Event()

def feed():  # some bytes, then silence with the pipe still open
    with open(fifo, "wb", buffering=0) as f:
        f.write(bytes(3 << 20))
        # All but a pipe's buffer of it read: the call is at work, and cannot end.
        os.kill(os.getpid(), signal.SIGINT)
        release.wait()

writer = threading.Thread(target=feed)
writer.start()
try:
    if name == "hash_and_copy":
        orvane_core.hash_and_copy(fifo, fifo + ".copy")
    else:
        getattr(orvane_core, name)(fifo)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
release.set()
writer.join()
"""


@pytest.mark.parametrize("name", ["hash_file", "hash_and_copy"])
def test_ctrl_c_stops_a_call_waiting_on_a_silent_pipe(tmp_path, name):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    # The timeout only proves the call does not wait for the writer.
    out = subprocess.run([sys.executable, "-c", SILENT_PIPE_CHILD, fifo, name], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["interrupted"], out.stderr


WRITERLESS_FIFO_CHILD = """
import signal, sys, time, orvane_core
signal.signal(signal.SIGINT, signal.default_int_handler)
fifo, name = sys.argv[1], sys.argv[2]
print("ready", flush=True)
try:
    if name == "hash_and_copy":
        orvane_core.hash_and_copy(fifo, fifo + ".copy")
    else:
        getattr(orvane_core, name)(fifo)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("name", ["hash_file", "hash_file_sequential", "hash_and_copy"])
def test_ctrl_c_stops_a_call_waiting_for_a_fifo_writer(tmp_path, name):
    # No writer ever comes: the call may wait, but must hear Ctrl-C.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    assert interrupt_child(WRITERLESS_FIFO_CHILD, fifo, name, under_way=opened(fifo)) < 0.5

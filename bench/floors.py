"""Floors for staging. The disk's own floor for writing a file of some size:
the same bytes written and flushed, with no hashing, either past the page
cache (O_DIRECT, 1 MiB writes from an aligned buffer, as `dd oflag=direct
conv=fdatasync` does) or through it; renamed and its directory flushed, as
the module publishes. The memory floor: one hash_file beside a plain copy
of the file. The page cache's floors on many cores: a file read by N
threads, N streams written. Used by the benchmark children, which run with
bench/ as their working directory."""
import mmap
import os
import threading

BLOCK = 1 << 20


def write_floor(directory, total, direct):
    path = os.path.join(directory, "floor.bin")
    block = mmap.mmap(-1, BLOCK)
    block.write(os.urandom(BLOCK))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | (os.O_DIRECT if direct else 0), 0o644)
    try:
        done = 0
        while done < total:
            n = min(BLOCK, total - done)
            if n < BLOCK and direct:  # the tail through the cache, as the module writes it
                os.close(fd)
                fd = os.open(path, os.O_WRONLY)
                os.lseek(fd, done, os.SEEK_SET)
            done += os.write(fd, memoryview(block)[:n])
        os.fdatasync(fd)
    finally:
        os.close(fd)
    os.replace(path, path + ".done")
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    os.remove(path + ".done")


def hash_beside_copy(hash_file, path, directory):
    """The floor of staging in memory: `hash_file(path)` on this thread while a
    second one copies the same bytes into `directory` (1 MiB reads and writes
    through one aligned buffer, no flush: a memory file system keeps nothing
    on a device). Staging does both and more: the parts' hashes, the cuts, one
    file per object. Returns the copy's path, for the caller to remove."""
    copy_path = os.path.join(directory, "floor-copy.bin")
    failure = []

    def copy():
        block = mmap.mmap(-1, BLOCK)
        view = memoryview(block)
        try:
            with open(path, "rb", buffering=0) as src, open(copy_path, "wb", buffering=0) as out:
                while n := src.readinto(view):
                    done = 0
                    while done < n:
                        done += out.write(view[done:n])
        except BaseException as e:  # reported on the calling thread
            failure.append(e)
        finally:
            view.release()
            block.close()

    thread = threading.Thread(target=copy)
    thread.start()
    try:
        hash_file(path)
    finally:
        thread.join()
    if failure:
        raise failure[0]
    return copy_path


def _in_threads(work, count):
    """work(i) for i in range(count), each on a thread of its own; the first
    failure is raised here once all have ended."""
    failure = []

    def run(i):
        try:
            work(i)
        except BaseException as e:  # reported on the calling thread
            failure.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failure:
        raise failure[0]


def read_floor(path, threads):
    """The page cache's read floor: `path` read by `threads` threads at once,
    each its own stretch in 1 MiB reads into an aligned buffer (the reads
    leave the interpreter's lock, so the threads read in parallel)."""
    size = os.path.getsize(path)
    stretch = -(-size // threads)

    def read(i):
        block = mmap.mmap(-1, BLOCK)
        view = memoryview(block)
        try:
            with open(path, "rb", buffering=0) as f:
                pos, end = i * stretch, min(size, (i + 1) * stretch)
                while pos < end:
                    n = os.preadv(f.fileno(), [view[:min(BLOCK, end - pos)]], pos)
                    if n == 0:
                        break
                    pos += n
        finally:
            view.release()
            block.close()

    _in_threads(read, threads)


def write_floor_streams(directory, total, streams):
    """The page cache's write floor: `total` bytes written as `streams` files
    into `directory` at once, 1 MiB writes from one aligned buffer each, no
    flush (as a memory file system keeps them). Returns the files' paths, for
    the caller to remove."""
    share = -(-total // streams)
    paths = [os.path.join(directory, f"floor-stream-{i}.bin") for i in range(streams)]

    def write(i):
        block = mmap.mmap(-1, BLOCK)
        block.write(os.urandom(BLOCK))
        view = memoryview(block)
        try:
            with open(paths[i], "wb", buffering=0) as out:
                left = max(0, min(share, total - i * share))
                while left:
                    left -= out.write(view[:min(BLOCK, left)])
        finally:
            view.release()
            block.close()

    _in_threads(write, streams)
    return paths

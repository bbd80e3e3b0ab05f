#!/usr/bin/env python3
"""The disk's floors for a backup of one tree, as one process.

  disk_floor.py write DIR BYTES [SIZES_FILE] [THREADS]
      Writes BYTES into new files under DIR, each synced (fsync) before the
      next is begun on its thread, then removes them. The file sizes are
      those listed in SIZES_FILE (one size a line, taken in turn; e.g. the
      data objects of a repository), else 4 MiB each. THREADS writers
      (default 1) share the files. This is the least time any tool needs to
      store the tree's bytes durably as objects of those sizes.
  disk_floor.py read DIR [THREADS]
      Reads every regular file below DIR in 1 MiB reads (THREADS readers,
      default 1, files dealt out in walk order) and discards the bytes.

Prints one JSON line: bytes, files, seconds, MB/s (10^6 bytes a second).
"""
import json
import os
import sys
import threading
import time

MIB = 1 << 20


def run_threads(work, threads):
    """Runs work on that many threads at once and waits for them all."""
    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def write_floor(d, total, sizes_file, threads):
    sizes = []
    if sizes_file:
        with open(sizes_file) as f:
            sizes = [int(x) for x in f if x.strip() and int(x) > 0]
    if not sizes:
        sizes = [4 * MIB]
    # Incompressible, distinct contents (a file system never compresses or
    # dedupes here, but the bytes should not all be one page either).
    pool = os.urandom(32 * MIB)
    plan = []
    left, i = total, 0
    while left > 0:
        n = min(sizes[i % len(sizes)], left)
        plan.append(n)
        left -= n
        i += 1
    os.makedirs(d, exist_ok=True)
    lock = threading.Lock()
    nxt = [0]
    errors = []

    def work():
        while True:
            with lock:
                k = nxt[0]
                nxt[0] += 1
            if k >= len(plan) or errors:
                return
            path = os.path.join(d, "floor-%06d" % k)
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                try:
                    want, at = plan[k], (k * 4096 * 7) % (16 * MIB)
                    while want > 0:
                        piece = pool[at:at + min(want, 16 * MIB)]
                        os.write(fd, piece)
                        want -= len(piece)
                    os.fsync(fd)
                finally:
                    os.close(fd)
            except OSError as e:
                errors.append(e)
                return

    t0 = time.monotonic()
    run_threads(work, threads)
    # The new names, once, as a tool syncs its directories.
    dfd = os.open(d, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)
    secs = time.monotonic() - t0
    for k in range(len(plan)):
        try:
            os.unlink(os.path.join(d, "floor-%06d" % k))
        except FileNotFoundError:
            pass
    if errors:
        raise errors[0]
    return {"measure": "writeFloor", "bytes": total, "files": len(plan),
            "threads": threads, "seconds": round(secs, 3),
            "mbPerSecond": round(total / 1e6 / secs, 1)}


def read_floor(d, threads):
    files = []
    for root, dirs, names in os.walk(d):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(root, n)
            if os.path.isfile(p) and not os.path.islink(p):
                files.append(p)
    lock = threading.Lock()
    nxt = [0]
    done = [0]

    def work():
        buf = bytearray(MIB)
        got = 0
        while True:
            with lock:
                k = nxt[0]
                nxt[0] += 1
            if k >= len(files):
                break
            with open(files[k], "rb", buffering=0) as f:
                while True:
                    n = f.readinto(buf)
                    if not n:
                        break
                    got += n
        with lock:
            done[0] += got

    t0 = time.monotonic()
    run_threads(work, threads)
    secs = time.monotonic() - t0
    return {"measure": "readFloor", "bytes": done[0], "files": len(files),
            "threads": threads, "seconds": round(secs, 3),
            "mbPerSecond": round(done[0] / 1e6 / secs, 1)}


def main(argv):
    if len(argv) >= 4 and argv[1] == "write":
        sizes = argv[4] if len(argv) > 4 and argv[4] != "-" else None
        threads = int(argv[5]) if len(argv) > 5 else 1
        out = write_floor(argv[2], int(argv[3]), sizes, threads)
    elif len(argv) >= 3 and argv[1] == "read":
        out = read_floor(argv[2], int(argv[3]) if len(argv) > 3 else 1)
    else:
        sys.stderr.write(__doc__)
        return 2
    print(json.dumps(out, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

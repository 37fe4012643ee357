#!/usr/bin/env python3
"""A file that changes while it is scanned, while a Server-only run scans it 300
times against the local test server.

--writer cut (the default): a 40 MB PE file is cut to 1 MB and written back,
over and over. Counts the requests whose sha256 is not the SHA-256 of the
file's first file_size bytes, that is, of content the file never held.

--writer mmap: an 8 MiB PE file is rewritten through a shared mapping, in
64 KiB stores, with one of two contents and then the other, over and over.
Such stores keep the file's size and modification time, so the scanner cannot
see them. Counts the requests whose sha256 is that of neither content, that
is, of a mix of the two.

Both count the error lines by text.

Usage: tests/cli/changing_file.py path/to/quorvane [--scans N] [--writer cut|mmap]
"""

import argparse
import collections
import hashlib
import json
import mmap
import os
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict_server import VerdictServer, make_pe  # noqa: E402

SIZE = 40_000_000
CUT = 1_000_000
CHUNK = 4_000_000
MAP_SIZE = 8 << 20
MAP_CHUNK = 64 << 10


def cutting_writer(path, full, stop):
    while not stop.is_set():
        with open(path, "r+b") as f:
            f.truncate(CUT)
            f.seek(CUT)
            for off in range(CUT, SIZE, CHUNK):
                f.write(full[off:off + CHUNK])
                f.flush()


def mapping_writer(path, contents, stop):
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), MAP_SIZE) as m:
        i = 0
        while not stop.is_set():
            src = contents[i % 2]
            for off in range(0, MAP_SIZE, MAP_CHUNK):
                m[off:off + MAP_CHUNK] = src[off:off + MAP_CHUNK]
            i += 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--scans", type=int, default=300)
    ap.add_argument("--writer", choices=("cut", "mmap"), default="cut")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="qv_changing_") as tmp:
        path = os.path.join(tmp, "big.exe")
        head = make_pe(seed=7)
        if args.writer == "cut":
            full = head + os.urandom(SIZE - len(head))
            writer_args = (full,)
            target = cutting_writer
        else:
            contents = [head + os.urandom(MAP_SIZE - len(head)) for _ in range(2)]
            full = contents[0]
            writer_args = (contents,)
            target = mapping_writer
        with open(path, "wb") as f:
            f.write(full)
        stop = threading.Event()
        writer = threading.Thread(target=target, args=(path, *writer_args, stop))
        writer.start()
        try:
            with VerdictServer() as srv:
                run = subprocess.run([args.binary, "--server-only", "-j", "-c", "8", "--server",
                                      srv.url] + [path] * args.scans, capture_output=True,
                                     timeout=900)
                requests = list(srv.requests)
        finally:
            stop.set()
            writer.join()
    if args.writer == "cut":
        never_held = sum(1 for r in requests
                         if hashlib.sha256(full[:r["body"]["file_size"]]).hexdigest() != r["body"]["sha256"])
        what = "content the file never held"
    else:
        whole = {hashlib.sha256(c).hexdigest() for c in contents}
        never_held = sum(1 for r in requests if r["body"]["sha256"] not in whole)
        what = "neither content (a mix of the two)"
    errors = collections.Counter(json.loads(line).get("error") for line in run.stdout.splitlines())
    errors.pop(None, None)
    print(f"exit code {run.returncode}; {len(requests)} requests, {never_held} with a sha256 of "
          f"{what}; error lines: {dict(errors)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

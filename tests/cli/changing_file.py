#!/usr/bin/env python3
"""A file that changes while it is scanned: a 40 MB PE file is cut to 1 MB and
written back, over and over, while a Server-only run scans it 300 times
against the local test server. Counts the requests whose sha256 is not the
SHA-256 of the file's first file_size bytes, that is, of content the file
never held, and the error lines by text.

Usage: tests/cli/changing_file.py path/to/quorvane [--scans N]
"""

import argparse
import collections
import hashlib
import json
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--scans", type=int, default=300)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="qv_changing_") as tmp:
        path = os.path.join(tmp, "big.exe")
        head = make_pe(seed=7)
        full = head + os.urandom(SIZE - len(head))
        with open(path, "wb") as f:
            f.write(full)
        stop = threading.Event()

        def rewrite():
            while not stop.is_set():
                with open(path, "r+b") as f:
                    f.truncate(CUT)
                    f.seek(CUT)
                    for off in range(CUT, SIZE, CHUNK):
                        f.write(full[off:off + CHUNK])
                        f.flush()

        writer = threading.Thread(target=rewrite)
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
    never_held = sum(1 for r in requests
                     if hashlib.sha256(full[:r["body"]["file_size"]]).hexdigest() != r["body"]["sha256"])
    errors = collections.Counter(json.loads(line).get("error") for line in run.stdout.splitlines())
    errors.pop(None, None)
    print(f"exit code {run.returncode}; {len(requests)} requests, {never_held} with a sha256 of "
          f"content the file never held; error lines: {dict(errors)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Peak memory of a Server-only run whose first reply is held back.

Scans N small PE files (default 3,000) with --server-only -c 8 against a local
verdict server, four ways: small replies or valid replies padded to the 1 MiB
reply cap, each with the first file's reply sent at once or held for 28 s
(inside the 30 s transfer time-out). While the head is held, every later file
finishes and waits to be printed, so the held case shows what a finished file
costs until its turn comes. Reports the scanner's peak RSS (GNU time's %M),
wall time, and how many files were answered before the head.

Usage: bench/memory_bench.py [path/to/quorvane] [--files N] [--hold S] [-c N]
                             [--only no-stall|held] [--replies small|padded]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
from verdict_server import VerdictServer, write_pe_files  # noqa: E402

REPLY_CAP = 1048576
TIME = "/usr/bin/time"  # GNU time (Debian package "time")


def run(binary, args, out_path):
    """Runs the scanner under /usr/bin/time; returns (exit code, wall s, peak RSS KiB).

    The peak comes from a small parent: a child forked from this process would
    count this process's own memory (the server's records) as its peak."""
    rss_path = out_path + ".rss"
    with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
        t0 = time.monotonic()
        rc = subprocess.call([TIME, "-f", "%M", "-o", rss_path, binary] + args, stdout=out, stderr=err)
        wall = time.monotonic() - t0
    with open(rss_path) as f:
        rss = int(f.read().split()[-1])
    return rc, wall, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?",
                    default=os.environ.get("QUORVANE_BIN", os.path.join(ROOT, "build", "quorvane")))
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--hold", type=float, default=28.0)
    ap.add_argument("-c", "--concurrency", type=int, default=8)
    ap.add_argument("--only", choices=("both", "no-stall", "held"), default="both")
    ap.add_argument("--replies", choices=("both", "small", "padded"), default="both")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="qv_membench_") as tmp:
        paths = write_pe_files(tmp, args.files)
        head = os.path.basename(paths[0])
        print("files: %d, Server-only, -c %d, head reply held %.0f s in the held cases"
              % (args.files, args.concurrency, args.hold))
        print("%-36s %10s %9s %12s" % ("case", "peak MiB", "wall s", "before head"))
        failed = False
        kinds = (("small replies", None), ("replies padded to 1 MiB", REPLY_CAP))
        for replies, pad in {"both": kinds, "small": kinds[:1], "padded": kinds[1:]}[args.replies]:
            for held in {"both": (False, True), "no-stall": (False,), "held": (True,)}[args.only]:
                reply = {"verdict": "malicious", "confidence": 0.9}
                if pad:
                    reply["pad_to"] = pad
                script = {head: dict(reply, delay=args.hold)} if held else {}
                with VerdictServer(script=script, default=reply) as srv:
                    out_path = os.path.join(tmp, "out.txt")
                    rc, wall, rss = run(args.binary, ["--server-only", "-q", "-c", str(args.concurrency),
                                                      "--server", srv.url] + paths, out_path)
                    finished = list(srv.finished)
                with open(out_path, "rb") as f:
                    lines = f.read().decode("utf-8", "replace").splitlines()
                before = finished.index(head) if head in finished else -1
                name = "%s, %s" % (replies, "head held" if held else "no stall")
                print("%-36s %10.1f %9.2f %12d" % (name, rss / 1024.0, wall, before))
                bad = [l for l in lines if not l.startswith("\033[1;31m[MALICIOUS]")]
                if rc != 1 or len(lines) != args.files or bad:
                    with open(out_path + ".err", "rb") as f:
                        err = f.read().decode("utf-8", "replace")
                    print("  run failed: rc %d, %d lines, %d not malicious\n%s%s"
                          % (rc, len(lines), len(bad), "".join(bad[:3]), err[-500:]))
                    failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

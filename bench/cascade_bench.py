#!/usr/bin/env python3
"""Cascade throughput against a local verdict server that answers after 50 ms.

Scans 200 small PE files that the local model flags (threshold 0) at
concurrency 1, 4 and 8, and reports the wall time of each run, the speed-up
over concurrency 1, and the scanner's CPU time (user+sys of the child). A run
with threshold 2 (nothing sent) gives the fixed cost of start-up and local
scanning, so the CPU spent while waiting for replies can be told apart.

Usage: bench/cascade_bench.py [path/to/quorvane] [--files N] [--delay S]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
from verdict_server import VerdictServer, write_pe_files  # noqa: E402


def run(binary, args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    proc = subprocess.run([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return proc, wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.environ.get("QUORVANE_BIN", os.path.join(ROOT, "build", "quorvane")))
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--delay", type=float, default=0.05)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="qv_bench_") as tmp:
        paths = write_pe_files(tmp, args.files)

        server = VerdictServer(default={"verdict": "malicious", "confidence": 0.9, "delay": args.delay})
        with server:
            url = server.url
            proc, base_wall, base_cpu = run(args.binary, ["-q", "-t", "2", "--server", url] + paths)
            assert proc.returncode == 0 and not server.requests, proc.stderr[-500:]
            print("files: %d, server delay: %.0f ms" % (args.files, args.delay * 1000))
            print("baseline (nothing sent): wall %.3f s, cpu %.3f s" % (base_wall, base_cpu))
            print("%-12s %9s %9s %9s %9s %14s" % ("concurrency", "wall s", "speedup", "net s", "net x",
                                                  "cpu s (wait)"))
            results = {}
            for c in (1, 4, 8):
                n_before = len(server.requests)
                proc, wall, cpu = run(args.binary, ["-q", "-t", "0", "-c", str(c), "--server", url] + paths)
                sent = len(server.requests) - n_before
                lines = proc.stdout.decode().splitlines()
                if proc.returncode != 1 or sent != args.files or len(lines) != args.files:
                    print("run at concurrency %d failed: rc %d, %d sent, %d lines\n%s"
                          % (c, proc.returncode, sent, len(lines), proc.stderr.decode()[-500:]))
                    return 1
                results[c] = (wall, cpu)
                net = max(wall - base_wall, 1e-9)
                print("%-12d %9.3f %9.2f %9.3f %9.2f %7.3f (%.3f)" % (
                    c, wall, results[1][0] / wall, net, (results[1][0] - base_wall) / net, cpu,
                    max(cpu - base_cpu, 0.0)))
            ratio = results[1][0] / results[8][0]
            net_ratio = (results[1][0] - base_wall) / max(results[8][0] - base_wall, 1e-9)
            print("ratio c1/c8: %.2f (wall), %.2f (net of the baseline); target >= 6" % (ratio, net_ratio))
            print("cpu while waiting = run cpu - baseline cpu (in parentheses above)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

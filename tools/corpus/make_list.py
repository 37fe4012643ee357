#!/usr/bin/env python3
"""Lists the corpus for the batch extractor: WORK/filelist.tsv.

Columns: path, sha256, label (0 benign, 1 malicious-like), source. The source
is the package for fetched files ("pypi:numpy", "npm:@scope/name"), the
project for the open-source builds ("oss:lua"), the template family for
generated programs ("gen:m-injector"); the evaluation groups files further
(builds of one library across packages, see train_model.py). Files are
taken in sorted path order and a content seen before (same SHA-256) is
dropped, so one binary shipped by two packages cannot sit on both sides of
the split.

Usage: make_list.py WORK
"""
import hashlib
import os
import sys


def walk(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for f in sorted(filenames):
            out.append(os.path.join(dirpath, f))
    return sorted(out)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    work = os.path.abspath(sys.argv[1])
    rows = []
    for registry in ("pypi", "npm", "oss"):
        base = os.path.join(work, "files", "benign", registry)
        if not os.path.isdir(base):
            continue
        for pkg in sorted(os.listdir(base)):
            name = pkg.replace("__", "/")
            if registry == "npm":
                name = "@" + name
            for p in walk(os.path.join(base, pkg)):
                rows.append((p, 0, "%s:%s" % (registry, name)))
    for cls, label in (("benign", 0), ("malicious", 1)):
        base = os.path.join(work, "files", "gen", cls)
        if not os.path.isdir(base):
            continue
        for fam in sorted(os.listdir(base)):
            for p in walk(os.path.join(base, fam)):
                rows.append((p, label, "gen:%s" % fam))
    seen = set()
    kept = dups = 0
    with open(os.path.join(work, "filelist.tsv"), "w") as out:
        out.write("path\tsha256\tlabel\tsource\n")
        for path, label, source in rows:
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if digest in seen:
                dups += 1
                continue
            seen.add(digest)
            out.write("%s\t%s\t%d\t%s\n" % (path, digest, label, source))
            kept += 1
    print("make_list: %d files listed, %d duplicates dropped" % (kept, dups))
    return 0


if __name__ == "__main__":
    sys.exit(main())

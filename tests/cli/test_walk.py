"""The directory walk of "-r": its order and paths, deep trees, and directories
that cannot be opened for want of descriptors."""
import json
import os
import re
import random
import shutil
import subprocess
import sys

import pytest

import hostile as H
from conftest import pe_stub, private_tmp


def reference_walk(top, recursive=True):
    """The order the scanner must list: the directory listing's order, links
    to files followed, links to directories not, each subdirectory's files
    right after its entry."""
    out = []
    with os.scandir(top) as it:
        entries = list(it)
    for e in entries:
        path = os.path.join(top, e.name)
        if e.is_file():
            out.append(path)
        elif recursive and e.is_dir(follow_symlinks=False):
            out.extend(reference_walk(path))
    return out


def make_chain(top, depth, leaf="deep.exe"):
    """top/d/d/.../d/leaf, depth levels, made through descriptors so that no
    path is ever longer than one name."""
    fd = os.open(top, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            nxt = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        f = os.open(leaf, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, b"MZ" + bytes(62))
        os.close(f)
    finally:
        os.close(fd)
    return os.path.join(top, *["d"] * depth, leaf)


def test_walk_order_and_paths(run, tmp_path, make_model, monkeypatch):
    rnd = random.Random(5)
    t = tmp_path / "t"

    def fill(d, depth):
        d.mkdir()
        for i in range(rnd.randint(1, 5)):
            pe_stub(d / f"f{i}.exe", 64 + i)
        for j in range(3 if depth == 0 else rnd.randint(0, 3) if depth < 4 else 0):
            fill(d / f"s{j}", depth + 1)

    fill(t, 0)
    (t / "up").symlink_to("..")
    (t / "s0" / "back").symlink_to(t)
    (t / "link.exe").symlink_to(t / "s1" / "f0.exe")
    (t / "broken.exe").symlink_to("nowhere")
    (tmp_path / "tl").symlink_to("t")
    model = make_model(0.2)
    monkeypatch.chdir(tmp_path)  # the targets are relative, as a user types them
    for target, recursive in [("t", True), ("t/", True), ("./t", True), ("tl", True),
                              ("t//", True), ("t", False)]:
        args = ["--solo", "-m", model] + (["-r"] if recursive else []) + [target]
        r = run(*args, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        want = [f"[BENIGN] {p}" for p in reference_walk(target, recursive)]
        assert r.stdout.splitlines() == want, target


# Runs inside a private /tmp (a fresh tmpfs, gone with the run): builds the
# chain there, where making and dropping 20,000 directories is quick, and
# scans it under a small descriptor limit (and, without the sanitizers, an
# address-space cap, so that a runaway walk ends early instead of taking the
# machine's memory).
CHAIN_DRIVER = """
import json, os, shutil, sys
sys.path[:0] = [{here!r}]
import hostile as H
from test_walk import make_chain
qv, depth, sanitized = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
os.mkdir("/tmp/t")
shutil.copy("model.txt", "/tmp/model.txt")
for i in range(4):
    with open("/tmp/t/f%d.exe" % i, "wb") as f:
        f.write(b"MZ" + bytes(62))
deep = make_chain("/tmp/t", depth)
os.chdir("/tmp")
limits = ["--nofile=64"] + ([] if sanitized else ["--as=%d" % (2 << 30)])
rc, out, err, secs, rss = H.run_measured(
    [shutil.which("prlimit"), *limits, qv, "--solo", "-r", "-m", "model.txt", "t"], timeout=60)
print(json.dumps(dict(rc=rc, out=out, err=err[-2000:], secs=secs, rss=rss,
                      deep=os.path.relpath(deep, "/tmp"))))
"""


def test_deep_chain(qv_bin, tmp_path, make_model):
    # A chain far deeper than PATH_MAX: the file at its bottom is listed (its
    # path is too long to measure), the files beside the chain too, quickly,
    # in little memory and within 64 descriptors.
    if not shutil.which("prlimit"):
        pytest.skip("prlimit absent")
    make_model(0.2).rename(tmp_path / "model.txt")
    (tmp_path / "drive.py").write_text(CHAIN_DRIVER.format(here=os.path.dirname(__file__)))
    sanitized = H.is_sanitized(qv_bin)
    r = private_tmp(f'"{sys.executable}" - "{qv_bin}" 20000 {int(sanitized)} <drive.py',
                    cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()[-2000:]
    res = json.loads(r.stdout)
    print(f"depth 20000: {res['secs']:.2f} s, {res['rss'] / 2**20:.1f} MiB")
    assert res["rc"] == 0, res["err"]
    assert sorted(res["out"].splitlines()) == sorted(
        [f"[BENIGN] t/f{i}.exe" for i in range(4)] + [f"[ERROR] {res['deep']}: Cannot stat file"])
    if not sanitized:
        assert res["rss"] < 100 << 20 and res["secs"] < 2.0, res


def test_unopenable_directory_is_named(qv_bin, tmp_path, make_model):
    # Descriptor limits from far too few upwards: at the lowest ones that let
    # the run list anything, the top directory can be read but its
    # subdirectories not all opened. Each of those is named on standard error
    # with the reason, and every entry listed after it is still scanned.
    if not shutil.which("prlimit"):
        pytest.skip("prlimit absent")
    model = make_model(0.2)
    t = tmp_path / "t"
    t.mkdir()
    (t / "d0").mkdir()
    deep = "[BENIGN] t/d0/" + "d/" * 60 + "deep.exe"
    make_chain(t / "d0", 60)
    (t / "mid").mkdir()
    pe_stub(t / "mid" / "inside.exe")

    def file_after_each_dir(listing):
        return all(any(n.endswith(".exe") for n in listing[listing.index(d):])
                   for d in ("d0", "mid"))

    i = 0
    while i < 12 or not file_after_each_dir(os.listdir(t)):
        pe_stub(t / f"f{i:02d}.exe")
        i += 1
    top = [f"[BENIGN] t/{n}" for n in os.listdir(t) if n.endswith(".exe")]

    outputs = {}
    for limit in range(3, 17):
        r = subprocess.run(["prlimit", f"--nofile={limit}", qv_bin, "--solo", "-r", "-m",
                            str(model), "t"], cwd=tmp_path, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        if not r.stdout:
            continue  # too few to load the model or start at all
        assert r.returncode == 0, (limit, r.stderr.decode()[-2000:])
        lines = r.stdout.decode().splitlines()
        assert [l for l in lines if l.count("/") == 1] == top, limit
        outputs[limit] = lines
        unopened = re.findall(r"Warning: cannot open directory '(t/[^']*)': Too many open files\n",
                              r.stderr.decode())
        # Every file missing from the output lies in a directory named there.
        missing = {"[BENIGN] t/mid/inside.exe", deep} - set(lines)
        assert all(any(m.startswith(f"[BENIGN] {u}/") for u in unopened) for m in missing), (
            limit, missing, unopened)
        assert bool(missing) == bool(unopened), (limit, missing, unopened)
    assert any(deep not in lines for lines in outputs.values()), "every subdirectory was opened"
    assert sorted(outputs[16]) == sorted(top + ["[BENIGN] t/mid/inside.exe", deep])


def test_untyped_listing_names_what_it_cannot_stat(qv_bin, tmp_path, make_model):
    # On a file system whose listings carry no entry types (ext2 made without
    # them), every entry of a directory that may be read but not searched has
    # no readable type: each is named on standard error, where the walk used
    # to drop them without a word. A dangling link stays silent.
    tools = [shutil.which(t) for t in ("unshare", "mkfs.ext2", "setpriv")]
    if os.geteuid() != 0 or not all(tools):
        pytest.skip("needs root, unshare, mkfs.ext2 and setpriv")
    unshare, mkfs, setpriv = tools
    img = tmp_path / "untyped.img"
    with open(img, "wb") as f:
        f.truncate(4 << 20)
    subprocess.run([mkfs, "-q", "-F", "-O", "^filetype", str(img)], check=True,
                   capture_output=True, timeout=60)
    pe_stub(tmp_path / "a.exe")
    make_model(0.2).rename(tmp_path / "model.txt")
    (tmp_path / "mnt").mkdir()
    script = f"""
mount -o loop untyped.img mnt || {{ echo NOMOUNT; exit 0; }}
mkdir -p mnt/d/listable/sub
cp a.exe mnt/d/a.exe
cp a.exe mnt/d/listable/b.exe
ln -s listable/b.exe mnt/d/link.exe
ln -s nowhere.exe mnt/d/gone.exe
chmod 444 mnt/d/listable
cd mnt && "{setpriv}" --bounding-set=-dac_override,-dac_read_search \\
    "{qv_bin}" --solo -r -m ../model.txt d >../out.txt 2>../err.txt
echo "rc=$?"
"""
    r = subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c", script],
                       cwd=tmp_path, capture_output=True, timeout=120)
    if r.stdout.startswith(b"NOMOUNT") or r.stderr.startswith(b"unshare:"):
        pytest.skip("cannot mount a loop file system here")
    err = (tmp_path / "err.txt").read_text()
    assert r.stdout == b"rc=0\n", (r.stdout, r.stderr, err)
    assert (tmp_path / "out.txt").read_text() == "[BENIGN] d/a.exe\n"
    warnings = [line for line in err.splitlines() if line.startswith("Warning")]
    assert sorted(warnings) == [
        f"Warning: cannot stat entry 'd/{name}': Permission denied"
        for name in ("link.exe", "listable/b.exe", "listable/sub")]

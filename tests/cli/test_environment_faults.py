"""Faults of the environment rather than of the files: runs that share /tmp,
a /tmp that is full, a listed file that changes before its turn, hostile
directory trees, standard streams that cannot be written, too little memory."""
import fcntl
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

import hostile as H
from conftest import lose_root_bypass, pe_stub, private_tmp
from verdict_server import closed_port

TMP_PREFIX = "pe_scanner_model.tmp"


@pytest.fixture
def mixed_dir(tmp_path):
    """A directory of PE files, hostile and plain, a non-PE file and an empty file."""
    d = tmp_path / "mixed"
    H.generate(d, ["imports_max_pe32", "exports_n99999_f70000", "rich_at_1016", "wrap_rva",
                   "huge_virtual", "cert_end_exact", "lfanew_fffffffc"])
    for i in range(5):
        pe_stub(d / f"stub{i}.exe", 64 + 37 * i, bytes([i + 1]))
    (d / "notes.txt").write_bytes(b"not a PE file\n" * 20)
    (d / "empty.exe").write_bytes(b"")
    return d


def test_ten_concurrent_runs_share_tmp(qv_bin, mixed_dir):
    # Ten runs load the embedded model through one /tmp at once, beside a
    # file and a symlink planted at the old fixed name. Every run scans alike,
    # the planted files stay untouched, and nothing of ours is left behind.
    script = f"""
        echo keep > /tmp/victim
        ln -s /tmp/victim /tmp/{TMP_PREFIX}
        pids=""
        for i in 0 1 2 3 4 5 6 7 8 9; do
          "{qv_bin}" --solo -s mixed >out.$i 2>err.$i & pids="$pids $!"
        done
        i=0
        for p in $pids; do wait $p; echo "rc.$i=$?"; i=$((i+1)); done
        cat /tmp/victim
        ls -A /tmp
    """
    r = private_tmp(script, cwd=mixed_dir.parent)
    lines = r.stdout.decode().splitlines()
    rcs, rest = lines[:10], lines[10:]
    assert rest == ["keep", TMP_PREFIX, "victim"], f"/tmp after the runs: {rest}"
    assert len({rc.split("=")[1] for rc in rcs}) == 1 and rcs[0].split("=")[1] in ("0", "1"), rcs
    outs = [(mixed_dir.parent / f"out.{i}").read_text() for i in range(10)]
    assert all(o == outs[0] for o in outs), "the ten runs disagree"
    problems = H.check_directory(mixed_dir.resolve(), int(rcs[0].split("=")[1]),
                                 outs[0].replace("mixed/", str(mixed_dir.resolve()) + "/"), "")
    assert not problems, problems
    for i in range(10):
        err = (mixed_dir.parent / f"err.{i}").read_text()
        assert "Scanned 14 files (12 PE)" in err and "Error" not in err, err


# Creation failed: the template is named; writing failed: the file's own name.
CREATE_FAILED = re.compile(r"Error creating temp model file: /tmp/pe_scanner_model\.tmp\.XXXXXX")
WRITE_FAILED = re.compile(r"Error creating temp model file: /tmp/pe_scanner_model\.tmp\."
                          r"(?!XXXXXX)[A-Za-z0-9]{6}")


@pytest.mark.parametrize("mount,fill,message", [
    ("-o ro", "", CREATE_FAILED),
    ("-o size=8k", "", WRITE_FAILED),  # the model does not fit
    # Space runs out while the model is written.
    ("-o size=512k", "dd if=/dev/zero of=/tmp/fill bs=64k 2>/dev/null; true", WRITE_FAILED),
    # No inode left: the file cannot even be created.
    ("-o nr_inodes=16", "i=0; while touch /tmp/f$i 2>/dev/null; do i=$((i+1)); done",
     CREATE_FAILED),
], ids=["read_only", "8k", "no_space", "no_inodes"])
def test_unusable_tmp(qv_bin, tmp_path, make_model, mount, fill, message):
    # The embedded model cannot be loaded: nothing is scanned and nothing is
    # left in /tmp. A model file does not need /tmp.
    pe_stub(tmp_path / "a.exe")
    make_model(0.97)  # model_0.txt
    script = f"""
        {fill}
        ls -A /tmp | sort > tmp.before
        "{qv_bin}" --solo a.exe >out.embedded 2>err.embedded; echo "rc=$?"
        ls -A /tmp | sort > tmp.after
        "{qv_bin}" --solo -m model_0.txt a.exe; echo "rc=$?"
    """
    r = private_tmp(script, mount, cwd=tmp_path)
    out = r.stdout.decode()
    assert out == "rc=2\n" + "\x1b[1;31m[MALICIOUS]\x1b[0m a.exe\nrc=1\n", (out, r.stderr)
    assert (tmp_path / "out.embedded").read_text() == ""
    err = (tmp_path / "err.embedded").read_text().splitlines()
    assert len(err) == 2 and message.fullmatch(err[0]), err
    assert err[1] == "Error: Failed to load embedded model", err
    assert (tmp_path / "tmp.before").read_text() == (tmp_path / "tmp.after").read_text()


@pytest.mark.parametrize("sig", ["TERM", "ABRT", "SEGV", "BUS"])
def test_run_stopped_during_model_load_leaves_nothing(qv_bin, tmp_path, sig):
    # A signal at delays spread over a whole run on a small file, so that
    # several land inside the model load; no stop may leave a file behind.
    if sig in ("SEGV", "BUS") and H.is_sanitized(qv_bin):
        pytest.skip("the sanitizers keep SIGSEGV and SIGBUS for their own reports")
    a = pe_stub(tmp_path / "a.exe")
    t0 = time.monotonic()
    subprocess.run([qv_bin, "--solo", str(a)], capture_output=True, timeout=300)
    whole = time.monotonic() - t0
    delays = " ".join(f"{whole * k / 30:.4f}" for k in range(30))
    script = f"""
        for d in {delays}; do
          "{qv_bin}" --solo a.exe >/dev/null 2>&1 & p=$!
          sleep $d; kill -{sig} $p 2>/dev/null; wait $p
        done
        ls -A /tmp
    """
    r = private_tmp(script, cwd=tmp_path)
    left = r.stdout.decode().split()
    assert not left, f"{len(left)} of 30 stopped runs left {left[:3]}..."


def set_pipe_small(fd):
    try:
        fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    except OSError:
        pass  # the default 64 KiB is still far below what precedes the victim


# What a listed file turns into between the listing and its turn, and the
# line it then gets (None: no line).
CHANGES = {
    "deleted": (lambda p: p.unlink(), "Cannot stat file"),
    "emptied": (lambda p: p.write_bytes(b""), "Cannot stat file"),
    "fifo": (lambda p: (p.unlink(), os.mkfifo(p)), "Cannot stat file"),
    "directory": (lambda p: (p.unlink(), p.mkdir()), "Cannot stat file"),
    "device": (lambda p: (p.unlink(), p.symlink_to("/dev/zero")), "Cannot stat file"),
    "oversize": (lambda p: os.truncate(p, H.MAX_FILE_SIZE + 1), None),
    "not_pe": (lambda p: p.write_bytes(b"plain text, no MZ\n" * 10), None),
    "unreadable": (lambda p: p.chmod(0), "Cannot read file"),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_listed_file_changes_before_its_turn(qv_bin, tmp_path, make_model, change):
    # Deterministic: the scanner prints a line per file and blocks once the
    # pipe is full, long before the last file. Its first line shows that the
    # list is built; the victim is changed then, and the pipe drained.
    prefix = lose_root_bypass() if change == "unreadable" else ()
    if prefix is None:
        pytest.skip("running as root without setpriv")
    model = make_model(0.2)
    d = tmp_path / "d"
    d.mkdir()
    d.chmod(0o755)
    tmp_path.chmod(0o755)
    names = [pe_stub(d / ("f" * 150 + f"{i:04d}.exe")) for i in range(600)]
    victim = pe_stub(d / "victim.exe", 200)
    rfd, wfd = os.pipe()
    set_pipe_small(rfd)
    proc = subprocess.Popen([*prefix, qv_bin, "--solo", "-m", str(model), *map(str, names),
                             str(victim)], stdout=wfd, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    os.close(wfd)
    try:
        with os.fdopen(rfd, "rb") as out:
            first = out.read(1)
            CHANGES[change][0](victim)
            rest = out.read()
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
        if victim.is_dir():
            victim.rmdir()
    lines = (first + rest).decode().splitlines()
    assert proc.returncode == 0
    assert lines[:600] == [f"[BENIGN] {n}" for n in names]
    want = CHANGES[change][1]
    assert lines[600:] == ([f"[ERROR] {victim}: {want}"] if want else [])


def pseudo_files(limit=40):
    """Readable files under /sys that report more bytes than they hold."""
    found = []
    for root, _, files in os.walk("/sys/kernel/mm"):
        for name in files:
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as f:
                    held = len(f.read())
                if 0 < held < os.stat(path).st_size:
                    found.append(path)
            except OSError:
                continue
            if len(found) == limit:
                return found
    return found


@pytest.mark.parametrize("mode", ["--solo", "--server-only"])
def test_stable_pseudo_files_are_not_changed(qv_bin, make_model, mode):
    # They hold text, so they are passed over as any file that is no PE
    # image; no request goes out for them either (the port is closed).
    files = pseudo_files()
    if not files:
        pytest.skip("no /sys file here reports more than it holds")
    args = ["-m", make_model(0.2)] if mode == "--solo" else ["--server", f"http://127.0.0.1:{closed_port()}"]
    r = subprocess.run([qv_bin, mode, *map(str, args), *files], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert f"Scanned {len(files)} files (0 PE)".encode() in r.stderr


def test_hostile_tree(qv_bin, tmp_path, make_model):
    """Link loops, links to directories, broken links, special files, an
    unreadable directory and file, and an empty file in one recursive walk."""
    prefix = lose_root_bypass()
    model = make_model(0.2)
    t = tmp_path / "t"
    (t / "sub" / "deeper").mkdir(parents=True)
    pe_stub(t / "a.exe")
    pe_stub(t / "sub" / "b.exe")
    pe_stub(t / "sub" / "deeper" / "c.exe")
    (t / "sub" / "loop").symlink_to("..")
    (t / "sub" / "self").symlink_to(".")
    (t / "sub" / "deeper" / "up").symlink_to("../..")
    (t / "sub" / "root").symlink_to("/")
    (t / "broken").symlink_to("nowhere")
    (t / "linkfile").symlink_to("sub/b.exe")
    (t / "linkloop").symlink_to("linkloop")
    os.mkfifo(t / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(t / "sock"))
    (t / "empty.exe").write_bytes(b"")
    (tmp_path / "tlink").symlink_to("t")
    want = {"t/a.exe", "t/sub/b.exe", "t/sub/deeper/c.exe", "t/linkfile",
            "tlink/a.exe", "tlink/sub/b.exe", "tlink/sub/deeper/c.exe", "tlink/linkfile"}
    errors = {"[ERROR] t/empty.exe: Cannot stat file", "[ERROR] tlink/empty.exe: Cannot stat file"}
    if prefix is not None:
        (t / "locked").mkdir()
        pe_stub(t / "locked" / "d.exe")
        pe_stub(t / "secret.exe")
        (t / "locked").chmod(0)
        (t / "secret.exe").chmod(0)
        errors |= {"[ERROR] t/secret.exe: Cannot read file",
                   "[ERROR] tlink/secret.exe: Cannot read file"}
    try:
        r = subprocess.run([*(prefix or ()), qv_bin, "--solo", "-r", "-m", str(model), "t", "tlink",
                            "t/broken", "t/fifo", "t/linkloop"], cwd=tmp_path, capture_output=True,
                           timeout=120, stdin=subprocess.DEVNULL)
    finally:
        sock.close()
        if (t / "locked").exists():
            (t / "locked").chmod(0o755)
    out = r.stdout.decode().splitlines()
    assert r.returncode == 0, r.stderr
    assert sorted(out) == sorted([f"[BENIGN] {p}" for p in want] + list(errors))
    err = r.stderr.decode()
    for name in ("t/broken", "t/fifo", "t/linkloop"):
        assert f"Warning: '{name}' not found\n" in err
    opened = [line for line in err.splitlines() if "cannot open directory" in line]
    assert sorted(opened) == ([] if prefix is None else sorted(
        f"Warning: cannot open directory '{top}/locked': Permission denied" for top in ("t", "tlink")))
    if prefix is None:
        pytest.skip("running as root without setpriv: unreadable entries not exercised")


@pytest.mark.parametrize("mode", ["--solo", "--cascade", "--server-only"])
def test_tree_deeper_than_path_max(qv_bin, tmp_path, make_model, mode):
    # The walk reaches a file whose path is longer than the system accepts;
    # that file cannot be measured, which every mode reports, and the files
    # beside the chain are all still listed. (Cascade: the local score is
    # below the threshold, so nothing is sent; Server-only: nothing answers.)
    model = make_model(0.2)
    t = tmp_path / "t"
    t.mkdir()
    for i in range(8):
        pe_stub(t / f"f{i}.exe")
    fd = os.open(t, os.O_RDONLY)
    try:
        for _ in range(250):  # 250 * 21 bytes: past the 4,096 of PATH_MAX
            os.mkdir("d" * 20, dir_fd=fd)
            nxt = os.open("d" * 20, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        leaf = os.open("deep.exe", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(leaf, b"MZ" + bytes(62))
        os.close(leaf)
    finally:
        os.close(fd)
    r = subprocess.run([qv_bin, mode, "-r", "-m", str(model), "--server",
                        f"http://127.0.0.1:{closed_port()}", "t"], cwd=tmp_path,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    deep = "t/" + "d" * 20 + ("/" + "d" * 20) * 249 + "/deep.exe"
    assert r.returncode == 0, r.stderr[-2000:]
    beside = ("[ERROR] {}: HTTP failed: Couldn't connect to server" if mode == "--server-only"
              else "[BENIGN] {}")
    assert sorted(r.stdout.decode().splitlines()) == sorted(
        [beside.format(f"t/f{i}.exe") for i in range(8)] + [f"[ERROR] {deep}: Cannot stat file"])


@pytest.mark.parametrize("mode", ["solo", "cascade"])
@pytest.mark.parametrize("redirect", ["stdout_full", "stdout_closed", "stderr_closed", "both_closed"])
def test_unwritable_standard_streams(qv_bin, tmp_path, make_model, redirect, mode):
    # Results that cannot be written are an error of the run (exit code 2 and
    # a line on standard error), never "All clean"; a closed standard output
    # is held, so that no file or socket opened later takes its number and
    # receives the results. A closed standard error changes nothing.
    a = pe_stub(tmp_path / "a.exe")
    b = pe_stub(tmp_path / "b.exe", 300, b"\x41")
    # Cascade: a local score below the threshold, so nothing is sent.
    args = (["--solo"] if mode == "solo" else
            ["-m", str(make_model(0.1)), "--server", f"http://127.0.0.1:{closed_port()}"])
    sh = {"stdout_full": ">/dev/full", "stdout_closed": ">&-", "stderr_closed": "2>&-",
          "both_closed": ">&- 2>&-"}[redirect]
    # The exit status goes to a file of its own, whatever the streams are.
    status_file = tmp_path / "status"
    r = subprocess.run(["sh", "-c", f'"$@" {sh}; echo "rc=$?" >"{status_file}"', "sh", qv_bin,
                        *args, str(a), str(b)], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    status = status_file.read_text()
    ref = subprocess.run([qv_bin, *args, str(a), str(b)], capture_output=True, timeout=120)
    assert ref.returncode in (0, 1) and len(ref.stdout.splitlines()) == 2
    err = r.stderr.decode()
    if redirect == "stderr_closed":
        assert status == f"rc={ref.returncode}\n" and r.stdout == ref.stdout
        return
    assert status == "rc=2\n", (status, err[-2000:])
    if redirect != "both_closed":
        reason = "No space left on device" if redirect == "stdout_full" else "Bad file descriptor"
        assert err.endswith(f"Error: Results could not be written to standard output: {reason}\n")
        assert "Scanned" not in err


def limit_for_small_runs(qv_bin, small):
    """The smallest address-space limit (to 16 MiB) under which a run over a
    small file still succeeds, or None."""
    prlimit = shutil.which("prlimit")
    if not prlimit:
        return None

    def ok(limit):
        r = subprocess.run([prlimit, f"--as={limit}", qv_bin, "--solo", str(small)],
                           capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        return r.returncode in (0, 1) and r.stdout

    lo, hi = 16 << 20, 8 << 30
    if not ok(hi):
        return None
    while hi - lo > 16 << 20:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if ok(mid) else (mid, hi)
    return hi


def test_too_little_memory_for_one_file(qv_bin, tmp_path):
    # With just enough address space for small files, a 100 MiB file cannot
    # be held: that file may fail, but the run must go on and end normally.
    if H.is_sanitized(qv_bin):
        pytest.skip("the sanitizer's shadow memory does not fit an address-space limit")
    small = pe_stub(tmp_path / "small.exe", 4096, b"\x90")
    limit = limit_for_small_runs(qv_bin, small)
    if limit is None:
        pytest.skip("no workable address-space limit here")
    big = tmp_path / "big.exe"
    big.write_bytes(H.img_printable(H.MAX_FILE_SIZE))
    after = pe_stub(tmp_path / "after.exe", 4096, b"\x91")
    r = subprocess.run(["prlimit", f"--as={limit + (48 << 20)}", qv_bin, "--solo", str(small),
                        str(big), str(after)], capture_output=True, timeout=300,
                       stdin=subprocess.DEVNULL)
    out = r.stdout.decode().splitlines()
    assert r.returncode in (0, 1), r.stderr.decode()[-2000:]
    assert str(small) in out[0] and str(after) in out[-1], out


def test_resource_limits_during_model_load(qv_bin, tmp_path):
    # Limits met while the embedded model is written and parsed. Whatever the
    # limit, no run leaves its temporary file behind:
    # - 300 MB of address space is plenty for a run on one thread;
    # - down the scale, the load fails as an error (exit 2), never an abort;
    # - a file-size limit below the model's size stops the run with SIGXFSZ.
    if H.is_sanitized(qv_bin):
        pytest.skip("the sanitizer's shadow memory does not fit an address-space limit")
    pe_stub(tmp_path / "a.exe")
    sweep = " ".join(str(kib) for kib in range(16 << 10, 129 << 10, 2 << 10))
    script = f"""
        (ulimit -v 300000; "{qv_bin}" --solo a.exe >out.as 2>&1; echo "as=$?")
        for kib in {sweep}; do
          (ulimit -v $kib; "{qv_bin}" --solo a.exe >out.$kib 2>&1; echo "$kib=$?")
        done
        (ulimit -f 1000; "{qv_bin}" --solo a.exe >/dev/null 2>&1; echo "fsize=$?")
        ls -A /tmp
    """
    r = private_tmp(script, cwd=tmp_path)
    lines = r.stdout.decode().splitlines()
    rcs = dict(line.split("=") for line in lines if "=" in line)
    left = [line for line in lines if "=" not in line]
    assert left == [], f"left in /tmp: {left}"
    assert rcs.pop("as") == "0", (tmp_path / "out.as").read_text()[-2000:]
    assert (tmp_path / "out.as").read_text().endswith("[BENIGN] a.exe\n")
    assert rcs.pop("fsize") == str(128 + 25)  # SIGXFSZ's own end
    load_errors = 0
    for kib, rc in rcs.items():
        out = (tmp_path / f"out.{kib}").read_text()
        # 127: the dynamic loader itself could not map a library; 134 with no
        # word of ours: a library's own start-up, before the scanner runs.
        assert rc in ("0", "2", "127") or (rc == "134" and "Quorvane" not in out
                                            and "Error" not in out), (kib, rc, out[-2000:])
        if rc == "2":
            assert out.endswith("Error: Failed to load embedded model\n"), (kib, out[-2000:])
            load_errors += "Error loading model: " in out
    assert load_errors, "no limit made the model load itself fail"

"""Solo scanning: intake gates, result lines, the verdict rule and the feature dump."""
import hashlib
import math
import os
import pty
import re
import subprocess
from pathlib import Path

import pytest

from conftest import (CORPUS_ODD, ERASE, RED_MAL, pe_stub, private_tmp, strict_json,
                      write_files)
from verdict_server import VerdictServer


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_result_lines_text_and_json(run, stubs, make_model):
    a, b, n = stubs
    mal, ben = make_model(0.97), make_model(0.25)
    cases = [
        ((ben,), f"[BENIGN] {a}\n[BENIGN] {b}\n"),
        ((ben, "-s"), f"[BENIGN] {a} (score: 0.250000)\n[BENIGN] {b} (score: 0.250000)\n"),
        ((ben, "-q"), ""),
        ((mal,), f"{RED_MAL}{a}\n{RED_MAL}{b}\n"),
        ((mal, "-s", "-q"), f"{RED_MAL}{a} (score: 0.970000)\n{RED_MAL}{b} (score: 0.970000)\n"),
    ]
    for (model, *flags), want in cases:
        r = run("--solo", "-m", model, *flags, a, n, b)
        assert r.stdout == want, flags
    for model, verdict, score, code in ((ben, "BENIGN", "0.250000", 0),
                                        (mal, "MALICIOUS", "0.970000", 1)):
        for flags in ((), ("-s",), ("-s", "-q")):
            if verdict == "BENIGN" and "-q" in flags:
                continue
            r = run("--solo", "-j", "-m", model, *flags, a, n)
            assert r.returncode == code
            assert r.stdout == (f'{{"file":"{a}","sha256":"{sha(a)}","score":{score},'
                                f'"threshold":0.955150,"verdict":"{verdict}","is_pe":true}}\n')
        assert run("--solo", "-j", "-q", "-m", ben, a).stdout == ""


def test_json_escapes_path(run, tmp_path, make_model):
    weird = pe_stub(tmp_path / 'q"uo\\te\tnl\x01.exe')
    r = run("--solo", "-j", "-m", make_model(0.5), weird.name, cwd=tmp_path)
    assert strict_json(r.stdout)["file"] == weird.name
    r = run("--solo", "-m", make_model(0.5), weird.name, cwd=tmp_path)
    assert r.stdout == f"[BENIGN] {weird.name}\n"


def test_intake_gates(run, tmp_path, make_model):
    m = make_model(0.5)
    files = {
        "empty": b"",
        "mz63": b"MZ" + b"\0" * 61,
        "mz64": b"MZ" + b"\0" * 62,
        "zm": b"ZM" + b"\0" * 200,
        "random": b"\0" + os.urandom(5000),
        "hostile": b"MZ" + b"\xff" * 58 + (0x7FFFFFF0).to_bytes(4, "little") + b"PE\0\0" * 50,
    }
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    r = run("--solo", "-j", "-m", m, *files, cwd=tmp_path)
    lines = [strict_json(x) for x in r.stdout.splitlines()]
    assert lines[0] == {"file": "empty", "error": "Cannot stat file"}
    assert [x["file"] for x in lines[1:]] == ["mz64", "hostile"]
    by_name = {x["file"]: x for x in lines}
    assert by_name["mz64"]["sha256"] == hashlib.sha256(files["mz64"]).hexdigest()
    assert by_name["hostile"]["verdict"] == "BENIGN"
    assert r.returncode == 0


def test_size_gate_boundary(run, tmp_path, make_model):
    limit = 104857600
    at, over = tmp_path / "at.exe", tmp_path / "over.exe"
    for p, size in ((at, limit), (over, limit + 1)):
        with open(p, "wb") as f:
            f.write(b"MZ")
            f.truncate(size)  # sparse
    r = run("--solo", "-m", make_model(0.5), "-s", at, over, timeout=600)
    assert r.stdout == f"[BENIGN] {at} (score: 0.500000)\n"
    assert r.stderr.replace(ERASE, "").endswith("Scanned 2 files (1 PE). All clean.\n")


def test_unreadable_file(run, tmp_path, make_model, mode_bits_count):
    f = pe_stub(tmp_path / "locked.exe")
    f.chmod(0)
    prefix = mode_bits_count
    m = make_model(0.5)
    m.chmod(0o644)
    r = run("--solo", "-m", m, f, prefix=prefix)
    assert (r.returncode, r.stdout) == (0, f"[ERROR] {f}: Cannot read file\n")
    r = run("--solo", "-q", "-m", m, f, prefix=prefix)
    assert r.stdout == ""
    r = run("--solo", "-j", "-m", m, f, prefix=prefix)
    assert strict_json(r.stdout) == {"file": str(f), "error": "Cannot read file"}


@pytest.mark.parametrize("leaf,threshold,want", [
    (0.75, "0.75", "MALICIOUS"),          # equal to the threshold
    (0.75, "0.7500001", "BENIGN"),
    (0.2, "abc", "MALICIOUS"),            # no number reads as 0.0
    (5.0, "2", "MALICIOUS"),              # a given threshold is used unchanged
    (0.0, "0", "MALICIOUS"),
])
def test_threshold_rule(run, stubs, make_model, leaf, threshold, want):
    r = run("--solo", "-j", "-t", threshold, "-m", make_model(leaf), stubs[0])
    assert strict_json(r.stdout)["verdict"] == want
    assert r.returncode == (1 if want == "MALICIOUS" else 0)


def test_prediction_failures(run, stubs, make_model):
    a, b, _ = stubs
    # A model of another width no longer gets as far as a prediction: it is
    # refused at load, before any file is read.
    r = run("--solo", "-s", "-m", make_model(0.5, features=10), a, b)
    assert (r.returncode, r.stdout) == (2, "")
    assert "Prediction error: " not in r.stderr
    r = run("--solo", "-s", "-m", make_model(-0.25, trees=3), a)
    assert r.stdout == f"[ERROR] {a}: Prediction failed\n"
    assert "Prediction error" not in r.stderr
    # The file is still counted as PE.
    r = run("--solo", "-m", make_model(-0.25), a, b)
    assert r.stderr.replace(ERASE, "").endswith("Scanned 2 files (2 PE). All clean.\n")


@pytest.mark.parametrize("leaf,threshold,cleared", [
    (0.9, "0.5", True),
    (0.998999, "0.5", True),
    (math.nextafter(0.999, 0), "0.5", True),  # prints 0.999000, but is below
    (0.999, "0.5", False),     # from 0.999 on, no signature test
    (0.9995, "0.9991", False),
])
def test_signed_override(run, signed_pe, unsigned_pe, make_model, leaf, threshold, cleared):
    m = make_model(leaf)
    r = run("--solo", "-v", "-t", threshold, "-m", m, signed_pe, unsigned_pe)
    line = f"[Signed override] {signed_pe} (score: {leaf:.6f}, has Authenticode)\n"
    assert (line in r.stdout) == cleared
    verdict_signed = "[BENIGN]" if cleared else RED_MAL.strip()
    assert f"{verdict_signed} {signed_pe} (score: {leaf:.6f})" in r.stdout
    assert f"{RED_MAL}{unsigned_pe} (score: {leaf:.6f})" in r.stdout
    assert r.returncode == 1
    if cleared:  # the override line comes before the file's result line
        assert r.stdout.index(line) < r.stdout.index(f"[BENIGN] {signed_pe}")
    # Without -v the override is silent.
    assert "[Signed override]" not in run("--solo", "-t", threshold, "-m", m, signed_pe).stdout


def test_feature_dump(run, stubs, make_model, tmp_path):
    a, b, n = stubs
    m = make_model(0.5)
    dump, single = tmp_path / "all.bin", tmp_path / "single.bin"
    r = run("--solo", "-v", "-m", m, "--dump-features", dump, a, b, n)
    assert r.stdout.count(f"Features dumped to: {dump}\n") == 2
    run("--solo", "-m", m, "--dump-features", single, b)
    assert dump.stat().st_size == 10272
    assert dump.read_bytes() == single.read_bytes()  # the last PE file's vector
    # Non-PE files and failing intakes are not dumped.
    none = tmp_path / "none.bin"
    run("--solo", "-m", m, "--dump-features", none, n)
    assert not none.exists()


@pytest.mark.parametrize("where,reason", [
    ("missing_dir", "No such file or directory"),
    ("dev_full", "No space left on device"),
    ("directory", "Is a directory"),
    ("unwritable_dir", "Permission denied"),
])
def test_unwritable_feature_dump_ends_the_run(run, stubs, make_model, tmp_path, request, where,
                                              reason):
    # A dump that cannot be written ends the run as lost result lines do: the
    # file's line, then no further file, a line naming the path and the
    # reason, no summary, exit code 2, and never "Features dumped to".
    a, b, n = stubs
    prefix = request.getfixturevalue("mode_bits_count") if where == "unwritable_dir" else ()
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o555)
    path = {"missing_dir": tmp_path / "no" / "such" / "x.bin", "dev_full": "/dev/full",
            "directory": tmp_path, "unwritable_dir": locked / "x.bin"}[where]
    r = run("--solo", "-v", "-m", make_model(0.5), "--dump-features", path, a, b, n,
            prefix=prefix)
    assert r.returncode == 2, r.stderr
    assert r.stderr.endswith(f"Error: Features could not be written to '{path}': {reason}\n")
    assert "Scanned" not in r.stderr and "Features dumped to" not in r.stdout
    assert r.stdout.endswith(f"\n\n[BENIGN] {a} (score: 0.500000)\n")
    # Nothing is removed: what could not be opened is left as it was.
    assert tmp_path.is_dir() and not (tmp_path / "no").exists()
    assert not (locked / "x.bin").exists()


def test_feature_dump_on_a_full_disk(qv_bin, stubs, make_model, tmp_path):
    # A dump cut short by a full file system is an error too; the cut file
    # stays where it was written.
    a, _, _ = stubs
    m = make_model(0.5)
    r = private_tmp(f'"{qv_bin}" --solo -m {m.name} --dump-features /tmp/x.bin files/{a.name}; '
                    'echo "rc=$?"; stat -c "size=%s" /tmp/x.bin', mount_opts="-o size=4k",
                    cwd=tmp_path)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert out.endswith("rc=2\nsize=4096\n"), (out, err)
    assert err.endswith("\nError: Features could not be written to '/tmp/x.bin': "
                        "No space left on device\n"), err


FRAME = re.compile(r"\[([|/\-\\])\] Scanning (\d+)/(\d+): (.*)", re.S)


def progress_frames(stderr, summary):
    """(index, total, name) of each frame of the progress line, after checking
    that each has the frame's form and its turn in the |/-\\ cycle, and that
    the line is erased last, right before the summary."""
    body = stderr[stderr.index(ERASE):]
    assert body.endswith(ERASE + summary), body[-300:]  # erased last, then the summary
    frames = [seg for seg in body[:-len(summary)].split(ERASE) if seg]
    for k, f in enumerate(frames):
        m = FRAME.fullmatch(f)
        assert m, f
        assert m[1] == "|/-\\"[k % 4], [x[1] for x in frames]
    return [FRAME.fullmatch(f).groups()[1:] for f in frames]


def test_progress_line(run, stubs, make_model, tmp_path):
    a, b, n = stubs
    r = run("--solo", "-m", make_model(0.5), a, n, b)
    progress_frames(r.stderr, "Scanned 3 files (2 PE). All clean.\n")
    # A slow server holds each file about four frame periods.
    paths = write_files(tmp_path, ["one.exe", "two.exe", "three.exe"])
    with VerdictServer(default={"verdict": "benign", "delay": 0.4}) as srv:
        r = run("-t", "0", "-c", "1", "--server", srv.url, *paths)
    assert ERASE not in r.stdout and len(r.stdout.splitlines()) == 3
    shown = progress_frames(r.stderr, "Scanned 3 files (3 PE). All clean.\n")
    assert len(shown) >= 5, shown
    names = [""] + [p.name for p in paths]
    for index, total, name in shown:
        assert (total, name) == ("3", names[int(index)]), shown
    indexes = [int(i) for i, _, _ in shown]
    assert indexes == sorted(indexes) and {1, 2, 3} <= set(indexes), indexes


def test_sha256_matches_on_corpus(run, corpus, make_model):
    files = sorted(p for p in corpus.iterdir() if p.is_file() and p.suffix != ".tsv")
    r = run("--solo", "-j", "-m", make_model(0.5), *files, timeout=600)
    got = {d["file"]: d["sha256"] for d in map(strict_json, r.stdout.splitlines())}
    assert got, "no PE file in the corpus"
    for path, digest in got.items():
        assert digest == sha(Path(path)), path


@pytest.mark.parametrize("flags", [(), ("-j", "-s")])
def test_whole_corpus_solo_never_fails(run, corpus, flags):
    targets = [corpus] + ([CORPUS_ODD] if CORPUS_ODD.is_dir() else [])
    r = run("--solo", "-r", *flags, *targets, timeout=1200)
    assert r.returncode in (0, 1), r.stderr[-2000:]
    assert "Sanitizer" not in r.stderr and "runtime error" not in r.stderr
    if "-j" in flags:
        for line in r.stdout.splitlines():
            strict_json(line)
    else:
        assert "Scanned " in r.stderr


# Names that drive a terminal: a title change and a cleared screen, and a
# line feed that forges a result line.
HOSTILE_NAMES = ["x\x1b]0;OWNED\x07\x1b[2J.exe", "a.exe\n[BENIGN] forged.exe"]
ESCAPED_NAMES = ["x\\x1b]0;OWNED\\x07\\x1b[2J.exe", "a.exe\\n[BENIGN] forged.exe"]


# Names that are not UTF-8 or hold DEL and C1 controls, with lookalikes of
# 0xFF (U+00FF, U+FFFD, the text of its escapes): the JSON form of each must
# be UTF-8 and read back to its own bytes.
BROKEN_UTF8_NAMES = [
    b"x\xff.exe", b"x\xc3\xbf.exe", b"x\xef\xbf\xbd.exe", b"x\\udcff.exe", b"x\\xff.exe",
    b"overlong\xc0\xaf.exe", b"surrogate\xed\xa0\x80.exe", b"stray\x80\xbf.exe",
    b"past\xf4\x90\x80\x80.exe", b"cut\xf0\x9f", b"del\x7f c1\xc2\x9b2J.exe",
    b"caf\xc3\xa9 \xf0\x9f\x98\x80.exe",
]


def as_arg(name):
    return name.decode("utf-8", "surrogateescape")


def json_lines_naming(stdout, names):
    """The result lines, after checking that they are strict JSON on UTF-8
    text without raw controls and that their files read back to `names`."""
    text = stdout.encode("utf-8", "surrogateescape").decode("utf-8")  # strict
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", text), ascii(text)
    lines = [strict_json(line) for line in text.splitlines()]
    assert [d["file"].encode("utf-8", "surrogateescape") for d in lines] == names
    assert len({d["file"] for d in lines}) == len(names)
    return lines


def test_json_lines_give_back_names_that_are_not_utf8(run, tmp_path, make_model):
    args = [as_arg(n) for n in BROKEN_UTF8_NAMES]
    write_files(tmp_path, args)
    r = run("--solo", "-j", "-m", make_model(0.25), *args, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    json_lines_naming(r.stdout, BROKEN_UTF8_NAMES)
    # The server sees each name apart from its lookalikes and decides it.
    verdicts = {a: ("malicious", "benign")[i % 2] for i, a in enumerate(args)}
    with VerdictServer({a: {"verdict": v, "confidence": 0.5} for a, v in verdicts.items()}) as srv:
        r = run("--server-only", "-j", "-c", "4", "--server", srv.url, *args, cwd=tmp_path)
        requests = list(srv.requests)
    assert r.returncode == 1, r.stderr
    assert [x["problems"] for x in requests] == [[]] * len(args)
    for line in json_lines_naming(r.stdout, BROKEN_UTF8_NAMES):
        assert line["cascade"] == {"server_verdict": verdicts[line["file"]],
                                   "server_confidence": 0.5}, line


def on_terminal(argv, cwd):
    """Everything that argv writes to its standard output and error, both a
    terminal."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    chunks = []
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closed with the run
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(master)
        proc.wait(timeout=120)
    return b"".join(chunks)


def assert_drives_nothing(shown):
    assert b"\x1b]0;" not in shown and b"\x1b[2J" not in shown and b"\n[BENIGN] forged" not in shown


def test_names_cannot_drive_the_terminal(qv_bin, run, tmp_path, make_model):
    model = make_model(0.25)
    write_files(tmp_path, HOSTILE_NAMES)
    # On a terminal the result lines show the names escaped.
    shown = on_terminal([qv_bin, "--solo", "-m", str(model), *HOSTILE_NAMES], tmp_path)
    assert_drives_nothing(shown)
    for name in ESCAPED_NAMES:
        assert f"[BENIGN] {name}\r\n".encode() in shown, shown
    # To a pipe they are written byte for byte, as scripts expect.
    r = run("--solo", "-m", model, *HOSTILE_NAMES, cwd=tmp_path)
    assert r.stdout == "".join(f"[BENIGN] {n}\n" for n in HOSTILE_NAMES)
    # The progress line is for a terminal wherever it goes: a slow server
    # holds each name on it for several frames.
    with VerdictServer(default={"verdict": "benign", "delay": 0.4}) as srv:
        r = run("--server-only", "-c", "1", "--server", srv.url, *HOSTILE_NAMES, cwd=tmp_path)
    assert r.stdout.splitlines() == [f"[BENIGN] {n}" for n in HOSTILE_NAMES[:1]] + [
        "[BENIGN] a.exe", "[BENIGN] forged.exe"]
    assert_drives_nothing(r.stderr.encode("utf-8", "surrogateescape"))
    names = {name for _, _, name in progress_frames(r.stderr, "Scanned 2 files (2 PE). All clean.\n")}
    assert set(ESCAPED_NAMES) <= names, names

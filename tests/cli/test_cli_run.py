"""Command line, help and version, banner, summary and exit codes."""
import os

import pytest

from conftest import ERASE, RED_MAL, pe_stub

HELP = """Quorvane C++ Standalone Scanner v4.1.1
PE Malware Detection - EMBER2024 LightGBM

Usage: {prog} [OPTIONS] <FILE_OR_DIR...>

Modes:
  Cascade (default)     Local pre-filter + server confirmation
  Solo (--solo)         Local-only scan (threshold: 0.955150)
  Server (--server-only) Feature extraction only, server inference

Options:
  -m, --model PATH      Model file path (optional, uses embedded model)
  -t, --threshold F     Detection threshold (overrides mode default)
  -r, --recursive       Scan directory recursively
  -j, --json            JSON output
  -s, --score           Show prediction score
  -v, --verbose         Verbose output
  -q, --quiet           Only show detected files
  --cascade             Enable cascade mode (local + server)
  --server-only         Server-only mode (no local inference)
  --server URL          Server URL (default: http://127.0.0.1:8000)
  --api-key KEY         Server API key
  -c, --concurrency N   Concurrent server requests (default: 4)
  --dump-features PATH  Dump feature vector to binary file
  --version             Show version
  -h, --help            Show this help

Exit codes: 0=benign, 1=malware detected, 2=error
"""


@pytest.mark.parametrize("args,code", [((), 2), (("-h",), 0), (("x", "--help", "--version"), 0)])
def test_help_text(run, qv_bin, args, code):
    r = run(*args)
    assert r.returncode == code
    assert r.stdout == HELP.format(prog=qv_bin)
    assert r.stderr == ""


def test_version_after_target_scans_nothing(run, stubs):
    r = run(stubs[0], "--version", "-h")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Quorvane C++ Scanner v4.1.1\n", "")


@pytest.mark.parametrize("args", [("-m",), ("-t", "0.5"), ("--solo", "-v"), ("-m", "nope.txt")])
def test_no_targets_is_an_error_before_any_model(run, args):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "Error: No scan targets specified\n")


@pytest.mark.parametrize("args,banner", [
    ((), "Quorvane v4.1.1 - Cascade mode (threshold: 0.654714)\n"
         "Server: http://127.0.0.1:8000 (concurrency: 4)\n"),
    (("--solo",), "Quorvane v4.1.1 - Solo mode (threshold: 0.955150)\n"),
    (("--server-only",), "Quorvane v4.1.1 - Server-only mode\n"
                         "Server: http://127.0.0.1:8000 (concurrency: 4)\n"),
    (("--solo", "--cascade", "-t", "abc"), "Quorvane v4.1.1 - Cascade mode (threshold: 0.000000)\n"
                                            "Server: http://127.0.0.1:8000 (concurrency: 4)\n"),
    (("--cascade", "--server-only", "--solo", "-m", "none"),
     "Quorvane v4.1.1 - Server-only mode\nServer: http://127.0.0.1:8000 (concurrency: 4)\n"),
    (("--server-only", "--server", "http://127.0.0.1:9", "-c", "0"),
     "Quorvane v4.1.1 - Server-only mode\nServer: http://127.0.0.1:9 (concurrency: 1)\n"),
    (("--server-only", "--server", "http://user:secret@127.0.0.1:9"),
     "Quorvane v4.1.1 - Server-only mode\nServer: http://user:***@127.0.0.1:9 (concurrency: 4)\n"),
    (("--server-only", "-c", "-3"), "Quorvane v4.1.1 - Server-only mode\n"
                                    "Server: http://127.0.0.1:8000 (concurrency: 1)\n"),
    (("--server-only", "-c", "x7"), "Quorvane v4.1.1 - Server-only mode\n"
                                    "Server: http://127.0.0.1:8000 (concurrency: 1)\n"),
    (("--server-only", "-c", "8"), "Quorvane v4.1.1 - Server-only mode\n"
                                   "Server: http://127.0.0.1:8000 (concurrency: 8)\n"),
    (("--solo", "-t", " 1e-1x"), "Quorvane v4.1.1 - Solo mode (threshold: 0.100000)\n"),
])
def test_banner(run, tmp_path, args, banner):
    # A missing target gives an empty file list: nothing is scanned or sent.
    missing = tmp_path / "missing"
    r = run(*args, missing)
    assert r.returncode == 0
    assert r.stdout == ""
    assert r.stderr == banner + f"Warning: '{missing}' not found\n"


@pytest.mark.parametrize("flag", ["-q", "-j"])
def test_quiet_and_json_drop_banner_but_not_verbose_threshold(run, tmp_path, flag):
    r = run("--solo", flag, "-v", "-t", "0.25", tmp_path / "missing")
    assert r.stderr == f"Warning: '{tmp_path / 'missing'}' not found\n"
    assert r.stdout.endswith("Threshold: 0.250000\n\n")


@pytest.mark.parametrize("word", ["-rj", "--JSON", "--", "-x", "--json=1"])
def test_unknown_words_are_targets(run, word):
    r = run("--solo", word)
    assert r.returncode == 0
    assert r.stderr.endswith(f"Warning: '{word}' not found\n")
    assert "Solo mode" in r.stderr  # -rj did not turn on JSON output


def test_option_words_as_file_names(run, stubs, make_model):
    d = stubs[0].parent
    pe_stub(d / "-rj", 64)
    r = run("--solo", "-m", make_model(0.5), "-rj", cwd=d)
    assert (r.returncode, r.stdout) == (0, "[BENIGN] -rj\n")
    # "-m" takes the next word whatever it is.
    r = run("--solo", "-m", "--json", "x", cwd=d)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.endswith("Error: Failed to load model from '--json'\n")


def summary_of(stderr):
    # The summary follows the spinner's final erase.
    return stderr.rsplit(ERASE, 1)[-1].splitlines()[-1]


def test_summary_and_exit_codes(run, stubs, make_model):
    a, b, n = stubs
    mal = make_model(0.97)
    ben = make_model(0.2)
    r = run("--solo", "-m", ben, a, b, n, n)
    assert r.returncode == 0
    assert summary_of(r.stderr) == "Scanned 4 files (2 PE). All clean."
    r = run("--solo", "-m", mal, a, n, a)
    assert r.returncode == 1
    assert r.stderr.endswith(
        "Scanned 3 files (2 PE). \033[1;31m2 MALICIOUS detected.\033[0m\n")
    assert r.stdout == f"{RED_MAL}{a}\n{RED_MAL}{a}\n"
    # One file: no progress line, no summary.
    r = run("--solo", "-m", mal, a)
    assert r.stderr == "Quorvane v4.1.1 - Solo mode (threshold: 0.955150)\n"
    # Quiet or JSON: no summary, no progress line.
    for flag in ("-q", "-j"):
        r = run("--solo", "-m", mal, flag, a, b)
        assert r.stderr == "" and r.returncode == 1


def test_errors_do_not_change_exit_code(run, stubs, make_model, tmp_path):
    empty = tmp_path / "empty.exe"
    empty.write_bytes(b"")
    r = run("--solo", "-m", make_model(0.2), empty, stubs[0])
    assert r.returncode == 0
    assert r.stdout == f"[ERROR] {empty}: Cannot stat file\n[BENIGN] {stubs[0]}\n"
    r = run("--solo", "-m", make_model(0.99), empty, stubs[0])
    assert r.returncode == 1


def test_directory_expansion(run, tmp_path, make_model):
    d = tmp_path / "samples"
    (d / "sub").mkdir(parents=True)
    pe_stub(d / "a.exe")
    pe_stub(d / "sub" / "b.dll")
    (d / "sub" / "loop").symlink_to(d)  # never followed
    (d / "dangling").symlink_to(tmp_path / "gone")
    os.mkfifo(d / "pipe")
    m = make_model(0.2)
    r = run("--solo", "-m", m, "samples", cwd=tmp_path)
    assert r.stdout == "[BENIGN] samples/a.exe\n"
    r = run("--solo", "-m", m, "-r", "samples", cwd=tmp_path, timeout=60)
    assert sorted(r.stdout.splitlines()) == ["[BENIGN] samples/a.exe", "[BENIGN] samples/sub/b.dll"]
    empty = tmp_path / "empty_dir"
    empty.mkdir()
    r = run("--solo", "-m", m, empty)
    assert (r.returncode, r.stdout) == (0, "")
    assert r.stderr == "Quorvane v4.1.1 - Solo mode (threshold: 0.955150)\n"


def test_unenterable_directories_are_named(run, tmp_path, make_model, mode_bits_count):
    # A directory that cannot be opened, whether met in the walk or named,
    # the subdirectories of one that can be listed but not searched, and a
    # link into a directory that may not be searched are each named on
    # standard error with the reason; a dangling link stays silent. The rest
    # is scanned and the result lines and exit code are as before.
    prefix = mode_bits_count
    d = tmp_path / "d"
    (d / "locked").mkdir(parents=True)
    (d / "listable" / "sub").mkdir(parents=True)
    pe_stub(d / "a.exe")
    pe_stub(d / "locked" / "b.exe")
    pe_stub(d / "listable" / "sub" / "c.exe")
    (d / "link.exe").symlink_to("locked/b.exe")
    (d / "gone.exe").symlink_to("nowhere.exe")
    (d / "locked").chmod(0)
    (d / "listable").chmod(0o444)
    try:
        r = run("--solo", "-r", "-m", make_model(0.2), "d", "d/locked", "d/locked/b.exe",
                cwd=tmp_path, prefix=prefix)
    finally:
        (d / "locked").chmod(0o755)
        (d / "listable").chmod(0o755)
    assert (r.returncode, r.stdout) == (0, "[BENIGN] d/a.exe\n")
    warnings = [line for line in r.stderr.splitlines() if line.startswith("Warning")]
    assert sorted(warnings) == sorted([
        "Warning: cannot open directory 'd/locked': Permission denied",
        "Warning: cannot open directory 'd/listable/sub': Permission denied",
        "Warning: cannot stat entry 'd/link.exe': Permission denied",
        "Warning: cannot open directory 'd/locked': Permission denied",
        # A target below a directory we may not search has no readable type.
        "Warning: 'd/locked/b.exe' not found"])


SERVER_ERROR = "Error: --server must be an http:// or https:// URL\n"
CONTROL_ERROR = "Error: {} must not contain control characters\n"


@pytest.mark.parametrize("mode,args,err", [
    ("--cascade", ("--api-key", "abc\r\nX-Injected: yes"), CONTROL_ERROR.format("--api-key")),
    ("--server-only", ("--api-key", "key\x7f"), CONTROL_ERROR.format("--api-key")),
    ("--cascade", ("--server", "http://127.0.0.1:8000\r\nHost: evil"),
     CONTROL_ERROR.format("--server")),
    ("--cascade", ("--server", "http://127.0.0.1:8000\t"), CONTROL_ERROR.format("--server")),
    ("--cascade", ("--server", "file:///etc/passwd#"), SERVER_ERROR),
    ("--cascade", ("--server", "telnet://127.0.0.1:8000"), SERVER_ERROR),
    ("--server-only", ("--server", "gopher://127.0.0.1:8000"), SERVER_ERROR),
    ("--cascade", ("--server", "127.0.0.1:8000"), SERVER_ERROR),  # no scheme: libcurl would guess
    ("--cascade", ("--server", "httpx://127.0.0.1:8000"), SERVER_ERROR),
    # Accepted: any case of the two schemes; and Solo mode, which never uses them.
    ("--server-only", ("--server", "HTTPS://127.0.0.1:8000"), None),
    ("--server-only", ("--server", "Http://127.0.0.1:8000"), None),
    ("--solo", ("--server", "file:///etc/passwd", "--api-key", "a\nb"), None),
])
def test_server_url_and_key_are_checked_first(run, tmp_path, mode, args, err):
    # Refused before anything else: the missing model would otherwise be the error.
    r = run(mode, *args, "-m", tmp_path / "missing.txt", tmp_path / "nothing")
    if err is None:
        assert "must" not in r.stderr
        assert r.returncode == (0 if mode == "--server-only" else 2), r.stderr
    else:
        assert (r.returncode, r.stdout, r.stderr) == (2, "", err)

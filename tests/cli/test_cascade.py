"""Cascade mode against a real local verdict server."""

import hashlib
import math
import os

import pytest

from conftest import CORPUS, assert_features_are_the_dump, strict_json, write_files
from verdict_server import VerdictServer, closed_port, make_pe, run_scanner, scanner_bin

pytestmark = pytest.mark.skipif(not scanner_bin(), reason="QUORVANE_BIN not set")

API_KEY = "test-key_0123456789abcdefghijklmnopqrstuvwx"
WRITE_ERROR = "Failed writing received data to disk/application"
CONNECT_ERROR = "Couldn't connect to server"


# file name -> (server reply, verdict word, server_verdict, server_confidence, cascade error)
MAPPING = {
    "mal.exe": ({"verdict": "malicious", "confidence": 0.87}, "MALICIOUS", "malicious", 0.87, None),
    "sus.exe": ({"verdict": "suspicious", "confidence": 0.6}, "SUSPICIOUS", "suspicious", 0.6, None),
    "ben.exe": ({"verdict": "benign", "confidence": 0.1}, "BENIGN", "benign", 0.1, None),
    "case.exe": ({"verdict": "Malicious", "confidence": 0.5}, "BENIGN", "Malicious", 0.5, None),
    "e500.exe": ({"status": 500, "verdict": "benign"}, "MALICIOUS", "", 0.0, "Server returned HTTP 500"),
    "nov.exe": ({"body": '{"confidence":0.4}'}, "MALICIOUS", "", 0.0, "Failed to parse server response"),
    "blank.exe": ({"body": '{"verdict": "benign","confidence":0.3}'}, "MALICIOUS", "", 0.0,
                  "Failed to parse server response"),
    "big.exe": ({"size": 2 * 1024 * 1024}, "MALICIOUS", "", 0.0, WRITE_ERROR),
    # A long verdict is neither malicious nor suspicious, and is kept cut to 256 bytes.
    "long.exe": ({"verdict": "malicious" + "x" * 300, "confidence": 0.7}, "BENIGN",
                 "malicious" + "x" * 247 + "...", 0.7, None),
    # A reply of exactly 1 MiB is still read.
    "exact.exe": ({"body": '{"verdict":"benign","confidence":0.25}'.ljust(1048576)},
                  "BENIGN", "benign", 0.25, None),
}


@pytest.fixture
def mapping_files(tmp_path):
    names = list(MAPPING)
    paths = write_files(tmp_path, names)
    # Files that never reach the server, placed between the PE files.
    (tmp_path / "text.txt").write_bytes(b"just some text\n" * 10)
    (tmp_path / "short.exe").write_bytes(b"MZ" + bytes(61))
    (tmp_path / "empty.exe").write_bytes(b"")
    extra = [tmp_path / "text.txt", tmp_path / "short.exe", tmp_path / "empty.exe",
             tmp_path / "gone.exe"]
    listed = paths[:3] + extra + paths[3:]
    return listed, paths


def test_verdict_mapping_and_request_format(mapping_files):
    listed, pe_paths = mapping_files
    script = {name: reply for name, (reply, *_rest) in MAPPING.items()}
    with VerdictServer(script, api_key=API_KEY) as srv:
        rc, out, err = run_scanner(["-t", "0", "-j", "-c", "3", "--server", srv.url,
                                    "--api-key", API_KEY] + [str(p) for p in listed])
        requests = list(srv.requests)
    assert rc == 1, err
    lines = [strict_json(line) for line in out.splitlines()]
    # One line per PE file, in list order; the non-PE and vanished files print nothing.
    assert [os.path.basename(l["file"]) for l in lines] == list(MAPPING)
    for line in lines:
        name = os.path.basename(line["file"])
        _reply, word, sv, conf, error = MAPPING[name]
        assert line["verdict"] == word, name
        assert line["threshold"] == 0.0
        assert 0.0 <= line["score"] <= 1.0
        cascade = line["cascade"]
        assert cascade["server_verdict"] == sv, name
        assert cascade["server_confidence"] == pytest.approx(conf, abs=1e-6), name
        assert cascade.get("error") == error, name
    # Only PE files were sent, each once, in the exact wire format.
    assert sorted(r["body"]["file_name"] for r in requests) == sorted(MAPPING)
    by_name = {p.name: p for p in pe_paths}
    for r in requests:
        assert r["problems"] == [], r["problems"]
        assert r["path"] == "/api/v1/scan"
        body = r["body"]
        data = by_name[body["file_name"]].read_bytes()
        assert body["sha256"] == hashlib.sha256(data).hexdigest()
        assert body["file_size"] == len(data)
        assert_features_are_the_dump(r, by_name[body["file_name"]])
    assert {l["sha256"] for l in lines} == {r["body"]["sha256"] for r in requests}


def test_text_output_carries_server_notes(tmp_path):
    paths = write_files(tmp_path, ["a.exe", "b.exe", "c.exe"])
    script = {"a.exe": {"verdict": "malicious", "confidence": 0.87},
              "b.exe": {"status": 503},
              "c.exe": {"verdict": "clean", "confidence": 0.1}}
    with VerdictServer(script) as srv:
        rc, out, err = run_scanner(["-t", "0", "-s", "--server", srv.url] + [str(p) for p in paths])
    assert rc == 1
    lines = out.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("\033[1;31m[MALICIOUS]\033[0m %s (score: " % paths[0])
    assert lines[0].endswith(") [server confirmed: 0.8700]")
    assert lines[1].endswith(") [server error, local fallback]")
    assert lines[2].startswith("[BENIGN] %s (local: " % paths[2])
    assert lines[2].endswith(", server: clean)")
    # The progress line is erased before results; none of it reaches stdout.
    assert "\033[2K" not in out


def test_unflagged_files_are_never_sent(tmp_path):
    paths = write_files(tmp_path, ["a.exe", "b.exe"])
    with VerdictServer() as srv:
        rc, out, err = run_scanner(["-t", "2", "-j", "--server", srv.url] + [str(p) for p in paths])
        assert srv.requests == []
    assert rc == 0
    lines = [strict_json(l) for l in out.splitlines()]
    assert [l["verdict"] for l in lines] == ["BENIGN", "BENIGN"]
    assert all("cascade" not in l for l in lines)


@pytest.mark.parametrize("concurrency", [1, 2, 4])
def test_order_and_concurrency_bound(tmp_path, concurrency):
    # Earlier files answer later, so replies finish in reverse list order.
    names = ["f%d.exe" % i for i in range(6)]
    paths = write_files(tmp_path, names)
    script = {n: {"verdict": "malicious" if i % 2 else "benign", "delay": 0.1 * (6 - i)}
              for i, n in enumerate(names)}
    with VerdictServer(script) as srv:
        rc, out, err = run_scanner(["-t", "0", "-j", "-c", str(concurrency), "--server", srv.url]
                                   + [str(p) for p in paths])
        finished, max_active = list(srv.finished), srv.max_active
    assert rc == 1
    lines = [strict_json(l) for l in out.splitlines()]
    assert [os.path.basename(l["file"]) for l in lines] == names
    assert [l["verdict"] for l in lines] == ["BENIGN", "MALICIOUS"] * 3
    assert 1 <= max_active <= concurrency
    if concurrency > 1:
        assert max_active == concurrency
        assert finished != names  # replies really came back out of order


# Constant scores at and just below the default threshold (0.654714) and the
# signed-file ceiling (0.999), no -t given: the files sent to the server. The
# score just below 0.999 prints as 0.999000 but is still below it.
@pytest.mark.parametrize("score,sent", [
    (math.nextafter(0.654714, 0), []),
    (0.654714, ["plain.exe"]),  # flagged; the signed file is cleared locally
    (math.nextafter(0.999, 0), ["plain.exe"]),
    (0.999, ["plain.exe", "signed.exe"]),  # from 0.999 on, no signature test
])
def test_send_rule(tmp_path, make_model, score, sent):
    signed, plain = tmp_path / "signed.exe", tmp_path / "plain.exe"
    signed.write_bytes(make_pe(seed=7, signed=True))
    plain.write_bytes(make_pe(seed=8))
    # A verdict only the server can give shows who was sent.
    with VerdictServer(default={"verdict": "suspicious", "confidence": 0.5}) as srv:
        rc, out, err = run_scanner(["-j", "-m", str(make_model(score)), "--server", srv.url,
                                    str(signed), str(plain)])
        got = sorted(r["body"]["file_name"] for r in srv.requests)
    assert (rc, got) == (0, sent), err
    for line in map(strict_json, out.splitlines()):
        assert line["threshold"] == 0.654714 and line["score"] == round(score, 6)
        if os.path.basename(line["file"]) in sent:
            assert line["verdict"] == "SUSPICIOUS" and "cascade" in line
        else:
            assert line["verdict"] == "BENIGN" and "cascade" not in line


def test_same_path_twice_is_sent_twice(tmp_path):
    (p,) = write_files(tmp_path, ["dup.exe"])
    with VerdictServer({"dup.exe": [{"verdict": "malicious"}, {"verdict": "benign"}]}) as srv:
        rc, out, _ = run_scanner(["-t", "0", "-j", "-c", "1", "--server", srv.url, str(p), str(p)])
        assert len(srv.requests) == 2
    assert [strict_json(l)["verdict"] for l in out.splitlines()] == ["MALICIOUS", "BENIGN"]
    assert rc == 1


def test_unreachable_server_keeps_local_verdict(tmp_path):
    paths = write_files(tmp_path, ["a.exe", "b.exe"])
    url = "http://127.0.0.1:%d" % closed_port()
    rc, out, err = run_scanner(["-t", "0", "-j", "--server", url] + [str(p) for p in paths])
    assert rc == 1
    for line in map(strict_json, out.splitlines()):
        assert line["verdict"] == "MALICIOUS"
        assert line["cascade"] == {"server_verdict": "", "server_confidence": 0.0,
                                   "error": CONNECT_ERROR}


def test_url_slash_and_empty_api_key(tmp_path):
    (p,) = write_files(tmp_path, ['we"ird\\name.exe'])
    with VerdictServer() as srv:
        rc, out, _ = run_scanner(["-t", "0", "-j", "--api-key", "", "--server", srv.url + "/", str(p)])
        (req,) = srv.requests
    assert rc == 1
    assert req["path"] == "//api/v1/scan"
    assert "X-API-Key" not in req["headers"]
    assert req["problems"] == []
    assert req["body"]["file_name"] == 'we"ird\\name.exe'
    assert b'"file_name":"we\\"ird\\\\name.exe"' in req["raw"]
    assert strict_json(out)["file"] == str(p)


@pytest.mark.parametrize("mode", [["--server-only"], ["-t", "0"]])
def test_corpus_file_request_body(mode):
    candidates = []
    if CORPUS.is_dir():
        for p in sorted(x for x in CORPUS.iterdir() if x.is_file()):
            with open(p, "rb") as fh:
                if fh.read(2) == b"MZ" and p.stat().st_size < 8 * 1024 * 1024:
                    candidates.append(p)
            if len(candidates) == 3:
                break
    if not candidates:
        pytest.skip("shared corpus not present")
    with VerdictServer() as srv:
        rc, out, err = run_scanner(mode + ["-j", "--server", srv.url] + list(map(str, candidates)))
        requests = list(srv.requests)
    assert len(requests) == len(candidates), err
    by_name = {p.name: p for p in candidates}
    for r in requests:
        assert r["problems"] == []
        assert_features_are_the_dump(r, by_name[r["body"]["file_name"]])


@pytest.mark.slow
def test_rate_limit_retry_waits_and_resends(tmp_path):
    """Costs one real 30-second rate-limit wait."""
    paths = write_files(tmp_path, ["rl.exe", "ok.exe"])
    script = {"rl.exe": [{"status": 429}, {"verdict": "malicious", "confidence": 0.75}],
              "ok.exe": {"verdict": "benign"}}
    with VerdictServer(script) as srv:
        # One request at a time: a request left in flight through the 30-second
        # wait would reach its own 30-second time-out.
        rc, out, err = run_scanner(["-t", "0", "-j", "-c", "1", "--server", srv.url]
                                   + [str(p) for p in paths], timeout=120)
        requests = list(srv.requests)
    assert rc == 1
    assert err.count("[Rate limited]") == 1
    assert "\r\033[2K[Rate limited] Waiting 30s (1/3)...\n" in err
    rl = [r for r in requests if r["body"]["file_name"] == "rl.exe"]
    assert len(rl) == 2
    assert rl[0]["raw"] == rl[1]["raw"]
    assert rl[1]["time"] - rl[0]["time"] >= 29.5
    lines = [strict_json(l) for l in out.splitlines()]
    assert [l["verdict"] for l in lines] == ["MALICIOUS", "BENIGN"]
    assert lines[0]["cascade"] == {"server_verdict": "malicious", "server_confidence": 0.75}

"""Server-only mode against a real local verdict server."""

import base64
import os

import pytest

from conftest import assert_features_are_the_dump, strict_json, write_files
from verdict_server import VerdictServer, closed_port, run_scanner, scanner_bin

pytestmark = pytest.mark.skipif(not scanner_bin(), reason="QUORVANE_BIN not set")


# file name -> (server reply, expected JSON line members)
MAPPING = {
    "mal.exe": ({"verdict": "malicious", "confidence": 0.87},
                {"verdict": "MALICIOUS", "score": 0.87,
                 "cascade": {"server_verdict": "malicious", "server_confidence": 0.87}}),
    "sus.exe": ({"verdict": "suspicious", "confidence": 0.55},
                {"verdict": "SUSPICIOUS", "score": 0.55,
                 "cascade": {"server_verdict": "suspicious", "server_confidence": 0.55}}),
    "ben.exe": ({"verdict": "benign", "confidence": 0.2},
                {"verdict": "BENIGN", "score": 0.2,
                 "cascade": {"server_verdict": "benign", "server_confidence": 0.2}}),
    "noconf.exe": ({"body": '{"verdict":"malicious"}'},
                   {"verdict": "MALICIOUS", "score": 0.0,
                    "cascade": {"server_verdict": "malicious", "server_confidence": 0.0}}),
    "e500.exe": ({"status": 500, "verdict": "malicious"},
                 {"error": "Server error: Server returned HTTP 500"}),
    "nov.exe": ({"body": '{"verdict": "malicious","confidence":0.9}'},
                {"error": "Server error: Failed to parse server response"}),
    "big.exe": ({"size": 2 * 1024 * 1024},
                {"error": "HTTP failed: Failed writing received data to disk/application"}),
}


@pytest.mark.parametrize("mode", [["--server-only"], ["--server-only", "--cascade"]])
def test_verdict_mapping(tmp_path, mode):
    paths = write_files(tmp_path, list(MAPPING))
    script = {name: reply for name, (reply, _exp) in MAPPING.items()}
    with VerdictServer(script) as srv:
        # A threshold above every score would clear all files locally: every
        # file still being sent shows that no local model decides here.
        rc, out, err = run_scanner(mode + ["-t", "2", "-j", "-c", "3", "--server", srv.url]
                                   + [str(p) for p in paths])
        requests = list(srv.requests)
    assert rc == 1, err
    assert sorted(r["body"]["file_name"] for r in requests) == sorted(MAPPING)
    assert all(r["problems"] == [] for r in requests)
    by_name = {p.name: p for p in paths}
    for r in requests:
        assert_features_are_the_dump(r, by_name[r["body"]["file_name"]])
    lines = [strict_json(l) for l in out.splitlines()]
    assert [os.path.basename(l["file"]) for l in lines] == list(MAPPING)
    for line in lines:
        name = os.path.basename(line["file"])
        expected = MAPPING[name][1]
        if "error" in expected:
            assert line == {"file": line["file"], "error": expected["error"]}, name
            continue
        assert line["verdict"] == expected["verdict"], name
        assert line["score"] == pytest.approx(expected["score"], abs=1e-6), name
        assert line["cascade"]["server_verdict"] == expected["cascade"]["server_verdict"]
        assert line["cascade"]["server_confidence"] == pytest.approx(
            expected["cascade"]["server_confidence"], abs=1e-6)
        assert "error" not in line["cascade"]
    # No local model is used, so the scanner names no prediction failure.
    assert "Prediction" not in err


def test_errors_do_not_change_exit_code(tmp_path):
    paths = write_files(tmp_path, ["a.exe", "b.exe"])
    url = "http://127.0.0.1:%d" % closed_port()
    rc, out, err = run_scanner(["--server-only", "--server", url] + [str(p) for p in paths])
    assert rc == 0
    assert out.splitlines() == ["[ERROR] %s: HTTP failed: Couldn't connect to server" % p for p in paths]
    rc, out, err = run_scanner(["--server-only", "-q", "--server", url] + [str(p) for p in paths])
    assert (rc, out) == (0, "")


def test_non_finite_confidence_keeps_json_valid(tmp_path):
    paths = write_files(tmp_path, ["nan.exe", "inf.exe"])
    script = {"nan.exe": {"body": '{"verdict":"malicious","confidence":nan}'},
              "inf.exe": {"body": '{"verdict":"benign","confidence":-inf}'}}
    with VerdictServer(script) as srv:
        rc, out, err = run_scanner(["--server-only", "-j", "--server", srv.url] + [str(p) for p in paths])
    assert rc == 1
    lines = [strict_json(l) for l in out.splitlines()]  # raises on NaN/Infinity
    assert [l["verdict"] for l in lines] == ["MALICIOUS", "BENIGN"]
    assert lines[0]["cascade"]["server_verdict"] == "malicious"


def test_progress_line_only_for_several_files_in_text_mode(tmp_path):
    paths = write_files(tmp_path, ["a.exe", "b.exe"])
    with VerdictServer({"a.exe": {"verdict": "benign", "delay": 0.3}}) as srv:
        _, _, err_text = run_scanner(["--server-only", "--server", srv.url] + [str(p) for p in paths])
        _, _, err_json = run_scanner(["--server-only", "-j", "--server", srv.url] + [str(p) for p in paths])
        _, _, err_one = run_scanner(["--server-only", "--server", srv.url, str(paths[0])])
    assert "Scanning" in err_text and "\r\033[2K" in err_text
    assert "\033[2K" not in err_json
    assert "Scanning" not in err_one


def test_unreadable_file_is_an_error(tmp_path, mode_bits_count):
    (p,) = write_files(tmp_path, ["locked.exe"])
    p.chmod(0)
    with VerdictServer() as srv:
        rc, out, _ = run_scanner(["--server-only", "--server", srv.url, str(p)],
                                 prefix=mode_bits_count)
        assert srv.requests == []
    assert (rc, out) == (0, "[ERROR] %s: Cannot read file\n" % p)


def test_server_password_is_sent_but_never_shown(tmp_path):
    paths = write_files(tmp_path, 2)
    with VerdictServer() as srv:
        plain = srv.url
        url = plain.replace("http://", "http://user:s3cr%40t@")
        rc, out, err = run_scanner(["--server-only", "-v", "--server", url] + [str(p) for p in paths])
        requests = list(srv.requests)
    assert rc == 1, err
    assert "s3cr" not in out + err
    assert "Server: %s (concurrency: 4)\n" % plain.replace("http://", "http://user:***@") in err
    auth = "Basic " + base64.b64encode(b"user:s3cr@t").decode()
    assert [r["headers"].get("Authorization") for r in requests] == [auth, auth]

"""Cascade mode against verdict servers that misbehave: silence, a crash
mid-run, garbage replies and a burst of rate limits. Every file must still end
with its result line, in list order, keeping its local malicious verdict."""

import json
import os
import shutil
import socket
import threading
import time

import pytest

from conftest import write_files
from verdict_server import VerdictServer, run_scanner, scanner_bin

pytestmark = pytest.mark.skipif(not scanner_bin(), reason="QUORVANE_BIN not set")

FALLBACK_NOTE = " [server error, local fallback]"
PARSE_ERROR = "Failed to parse server response"
TIMEOUT_ERROR = "Timeout was reached"
# libcurl's texts for a peer that vanishes: refused, closed without a reply, reset.
GONE_ERRORS = {
    "Couldn't connect to server",
    "Server returned nothing (no headers, no data)",
    "Failure when receiving data from the peer",
    "Failed sending data to the peer",
}

# Bounds on the helper server: it never outlives a test by much.
MAX_CONNECTIONS = 64
MAX_LIFETIME_S = 90.0
HEAD_LIMIT = 64 * 1024
BODY_LIMIT = 4 * 1024 * 1024


def recv_some(conn, deadline, stopped):
    """The next bytes from `conn`; b"" when the peer left, the server is
    stopping or the deadline passed."""
    while not stopped.is_set() and time.monotonic() < deadline:
        try:
            return conn.recv(65536)
        except socket.timeout:
            continue
    return b""


def read_request(conn, deadline, stopped):
    """Reads one HTTP request (head and Content-Length body); returns the body
    bytes, or None when the peer left, the server is stopping or the deadline passed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = recv_some(conn, deadline, stopped) if len(data) <= HEAD_LIMIT else b""
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = min(int(value.strip()), BODY_LIMIT)
        if name.strip().lower() == b"expect" and b"100-continue" in value.lower():
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    while len(body) < length:
        chunk = recv_some(conn, deadline, stopped)
        if not chunk:
            return None
        body += chunk
    return body


def file_name_of(body):
    try:
        return json.loads(body.decode("utf-8"))["file_name"]
    except (UnicodeDecodeError, ValueError, KeyError, TypeError):
        return None


def http_reply(status, body, extra=b""):
    return (b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n%s\r\n" % (status, len(body), extra)) + body


class RawServer:
    """A TCP server on 127.0.0.1 that hands each accepted connection to
    `handler(server, conn, index)` on its own thread. `stop()` (or the
    lifetime running out) closes the listening socket and every connection."""

    def __init__(self, handler, lifetime=MAX_LIFETIME_S):
        self.handler = handler
        self.stopped = threading.Event()
        self.lock = threading.Lock()
        self.conns = []
        self.names = []  # file names of requests read, in arrival order
        self.deadline = time.monotonic() + lifetime
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept_loop, daemon=True)

    def _accept_loop(self):
        accepted = 0
        while accepted < MAX_CONNECTIONS and not self.stopped.is_set():
            if time.monotonic() > self.deadline:
                self.stop()
                return
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return  # the listening socket was closed
            conn.settimeout(0.5)
            with self.lock:
                if self.stopped.is_set():
                    conn.close()
                    return
                self.conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn, accepted), daemon=True)
            self.threads.append(t)
            t.start()
            accepted += 1

    def _serve(self, conn, index):
        try:
            self.handler(self, conn, index)
        except (OSError, ValueError):
            pass  # a client that hung up, or the server being stopped
        finally:
            with self.lock:
                if conn in self.conns:
                    self.conns.remove(conn)
            conn.close()

    def request(self, conn):
        """The next request's body on `conn`, recording its file name; None when
        the peer left or the server is stopping."""
        body = read_request(conn, self.deadline, self.stopped)
        if body is not None:
            with self.lock:
                self.names.append(file_name_of(body))
        return body

    def idle(self, seconds):
        """Sleeps up to `seconds`; False when the server is stopping."""
        return not self.stopped.wait(min(seconds, max(self.deadline - time.monotonic(), 0)))

    def stop(self):
        self.stopped.set()
        with self.lock:
            conns, self.conns = list(self.conns), []
        try:
            self.sock.close()
        except OSError:
            pass
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def __enter__(self):
        self.acceptor.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.acceptor.join(timeout=5)
        for t in self.threads:
            t.join(timeout=5)


def scan(paths, url, *args, timeout=120):
    start = time.monotonic()
    rc, out, err = run_scanner(["-t", "0", *args, "--server", url] + [str(p) for p in paths],
                               timeout=timeout)
    return rc, out, err, time.monotonic() - start


def json_lines(out, paths):
    """The result lines, checked to be one per file in list order, each locally malicious."""
    lines = [json.loads(l) for l in out.splitlines()]
    assert [l["file"] for l in lines] == [str(p) for p in paths]
    assert all(l["verdict"] == "MALICIOUS" for l in lines)
    return lines


def fallback_text_lines(out, paths):
    lines = out.splitlines()
    assert len(lines) == len(paths)
    for line, p in zip(lines, paths):
        assert line.startswith("\033[1;31m[MALICIOUS]\033[0m %s (score: " % p), line
    return lines


# name -> (bytes sent after reading the request, accepted server-error texts)
GARBAGE = {
    "binary bytes": (bytes((i * 97 + 13) & 0xFF for i in range(300)),
                     {"Unsupported protocol", "Weird server reply"}),
    "invalid status line": (b"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n",
                            {"Unsupported protocol", "Weird server reply"}),
    # The peer closes after 20 of the 1000 announced body bytes.
    "short body": (b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b'{"verdict":"benign"}',
                   {"Transferred a partial file"}),
    "200 not JSON": (http_reply(200, b"<html>no verdict here</html>"), {PARSE_ERROR}),
}


@pytest.mark.parametrize("case", list(GARBAGE))
def test_garbage_reply_keeps_local_verdict(tmp_path, case):
    payload, accepted = GARBAGE[case]
    paths = write_files(tmp_path, 3)

    def handler(srv, conn, _index):
        if srv.request(conn) is not None:
            conn.sendall(payload)

    with RawServer(handler) as srv:
        rc, out, err, _ = scan(paths, srv.url, "-j", "-c", "2")
        rc_s, out_s, err_s, _ = scan(paths, srv.url, "-s", "-c", "2")
        names = list(srv.names)
    assert rc == 1, err
    errors = {l["cascade"]["error"] for l in json_lines(out, paths)}
    assert len(errors) == 1 and errors <= accepted, errors
    for line in json_lines(out, paths):
        assert line["cascade"]["server_verdict"] == ""
        assert line["cascade"]["server_confidence"] == 0.0
    assert rc_s == 1, err_s
    assert all(l.endswith(FALLBACK_NOTE) for l in fallback_text_lines(out_s, paths))
    # Each file was sent once per run; nothing was retried.
    assert sorted(names) == sorted([p.name for p in paths] * 2)


@pytest.mark.slow
def test_silent_server_times_out_every_request(tmp_path):
    """Costs one real 30-second transfer time-out."""
    paths = write_files(tmp_path, 4)

    def handler(srv, conn, _index):
        # Takes the request and never answers; holds the connection until stopped.
        if srv.request(conn) is not None:
            srv.idle(MAX_LIFETIME_S)

    with RawServer(handler) as srv:
        rc, out, err, elapsed = scan(paths, srv.url, "-j", "-c", "4", timeout=90)
        names = list(srv.names)
    assert rc == 1, err
    for line in json_lines(out, paths):
        assert line["cascade"] == {"server_verdict": "", "server_confidence": 0.0,
                                   "error": TIMEOUT_ERROR}
    assert sorted(names) == [p.name for p in paths]
    # All four were in flight together, so they timed out together.
    assert 29.5 <= elapsed < 45, elapsed


def test_server_killed_mid_run(tmp_path):
    paths = write_files(tmp_path, 8)
    answered = []
    killed = threading.Event()
    reply = http_reply(200, b'{"verdict":"malicious","confidence":0.8}')

    def handler(srv, conn, _index):
        if srv.request(conn) is None:
            return
        with srv.lock:
            turn = len(answered)
            if turn < 2:
                answered.append(srv.names[-1])
        if turn >= 2:
            srv.idle(MAX_LIFETIME_S)  # in flight when the server dies
            return
        # Slow enough that the other requests are in flight meanwhile.
        srv.idle(0.5 * (turn + 1))
        conn.sendall(reply)
        if turn == 1:
            srv.idle(0.2)
            killed.set()
            srv.stop()

    with RawServer(handler) as srv:
        rc, out, err, elapsed = scan(paths, srv.url, "-j", "-c", "4", timeout=90)
    assert killed.is_set()
    assert rc == 1, err
    assert elapsed < 20, elapsed
    lines = json_lines(out, paths)
    by_name = {os.path.basename(l["file"]): l["cascade"] for l in lines}
    assert len(answered) == 2
    for name in answered:
        assert by_name[name] == {"server_verdict": "malicious", "server_confidence": 0.8}
    failed = [c for n, c in by_name.items() if n not in answered]
    assert len(failed) == 6
    for cascade in failed:
        assert cascade["server_verdict"] == ""
        assert cascade["error"] in GONE_ERRORS, cascade
    # Requests in flight when it died saw their connection closed without a reply.
    assert any(c["error"] == "Server returned nothing (no headers, no data)" for c in failed)


@pytest.mark.slow
def test_rate_limit_burst_shares_one_wait(tmp_path):
    """Four requests in flight together are each rate-limited once: one shared
    wait, then every file gets its verdict."""
    paths = write_files(tmp_path, 4)
    script = {p.name: [{"status": 429}, {"verdict": "malicious", "confidence": 0.75}]
              for p in paths}
    with VerdictServer(script) as srv:
        rc, out, err, elapsed = scan(paths, srv.url, "-j", "-c", "4", timeout=300)
        sent = sorted(r["body"]["file_name"] for r in srv.requests)
    assert rc == 1, err
    for line in json_lines(out, paths):
        assert line["cascade"] == {"server_verdict": "malicious", "server_confidence": 0.75}
    assert sent == sorted([p.name for p in paths] * 2)
    assert err.count("[Rate limited] Waiting 30s (1/3)...\n") == 4
    assert elapsed < 60, elapsed


def test_concurrency_beyond_the_descriptor_limit(tmp_path):
    # 64 descriptors and -c 500: the scanner keeps its transfers within what
    # the limit allows instead of failing the rest as an unreachable server.
    if not shutil.which("prlimit"):
        pytest.skip("prlimit absent")
    paths = write_files(tmp_path, 120)
    with VerdictServer(default={"verdict": "benign", "confidence": 0.25, "delay": 0.1}) as srv:
        rc, out, err = run_scanner(["-t", "0", "-j", "-c", "500", "--server", srv.url,
                                    *map(str, paths)], prefix=["prlimit", "--nofile=64"])
        sent = len(srv.requests)
    assert rc == 0, err[-2000:]
    lines = [json.loads(line) for line in out.splitlines()]
    assert [l["file"] for l in lines] == [str(p) for p in paths]
    assert all(l["cascade"] == {"server_verdict": "benign", "server_confidence": 0.25}
               for l in lines), [l["cascade"] for l in lines if "error" in l["cascade"]][:3]
    assert sent == len(paths)

"""A scripted verdict server for the scanner's black-box tests and benchmark.

Listens on 127.0.0.1 only. Each request is checked against the wire format the
scanner must send (path, headers, body bytes) and recorded. A body that is not
UTF-8 JSON is answered with status 422; other replies are scripted per file:
`script` maps a file_name or a sha256 to one reply or to a list of replies used
in turn (the last one repeats). A reply is a dict:
    status      HTTP status (default 200)
    verdict     verdict text; with confidence builds {"verdict":..,"confidence":..}
    confidence  number written after the confidence key
    body        raw body (str or bytes) instead of the built one
    size        send a body of this many bytes instead
    pad_to      pad the built verdict body to this many bytes (a "pad" member)
    delay       seconds to wait before answering
Run as a program it serves one default reply for every request (benchmark use),
or per-file replies given as JSON with --script.
"""

import argparse
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FEATURE_COUNT = 2568
BODY_RE = re.compile(
    rb'^\{"sha256":"([0-9a-f]{64})","file_name":"((?:[^"\\\x00-\x1f]|\\.)*)",'
    rb'"file_size":(0|[1-9][0-9]*),"features":\[([^\]]*)\]\}$'
)
NUMBER_RE = re.compile(r"^-?[0-9]+\.[0-9]{6}$")

# The reply to a body that is not UTF-8 JSON.
REFUSED_BODY = {"status": 422, "body": '{"detail":"body is not UTF-8 JSON"}'}

# Bounds on the server's own loops: it never outlives a test run by much.
MAX_REQUESTS = 20000
MAX_LIFETIME_S = 900.0


def check_body(raw):
    """Returns (parsed object or None, list of format problems)."""
    problems = []
    m = BODY_RE.match(raw)
    if not m:
        problems.append("body does not have the expected byte layout")
    try:
        pairs = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda p: p)
    except (UnicodeDecodeError, ValueError) as exc:
        return None, problems + ["body is not JSON: %s" % exc]
    keys = [k for k, _ in pairs]
    if keys != ["sha256", "file_name", "file_size", "features"]:
        problems.append("keys %r" % keys)
    obj = dict(pairs)
    feats = obj.get("features")
    if not isinstance(feats, list) or len(feats) != FEATURE_COUNT:
        problems.append("features is not a list of %d values" % FEATURE_COUNT)
    if m:
        texts = m.group(4).decode("ascii", "replace").split(",")
        bad = [t for t in texts if not NUMBER_RE.match(t)]
        if len(texts) != FEATURE_COUNT or bad:
            problems.append("feature texts: %d values, %d not in %%.6f form" % (len(texts), len(bad)))
    return obj, problems


def feature_texts(raw):
    """The feature numbers of a request body, as the scanner wrote them."""
    m = BODY_RE.match(raw)
    return m.group(4).decode("ascii").split(",") if m else None


class VerdictServer:
    def __init__(self, script=None, default=None, api_key=None):
        self.script = dict(script or {})
        self.default = default or {"verdict": "malicious", "confidence": 0.9}
        self.api_key = api_key  # None: the header is not checked
        self.requests = []  # one dict per request, in arrival order
        self.finished = []  # file names in the order their replies were sent
        self.lock = threading.Lock()
        self.active = 0
        self.max_active = 0
        self.errors = []  # exceptions raised while serving a connection
        self._counters = {}
        self.httpd = None
        self.thread = None
        self._timer = None

    # -- scripting -------------------------------------------------------
    def _reply_for(self, obj):
        keys = []
        if isinstance(obj, dict):
            keys = [obj.get("file_name"), obj.get("sha256")]
        for key in keys:
            if key in self.script:
                return self._take(key, self.script[key])
        # A list as default is a per-file sequence, keyed by the file's hash.
        return self._take(("default",) + tuple(keys[1:]), self.default)

    def _take(self, key, entry):
        if not isinstance(entry, list):
            return entry
        n = self._counters.get(key, 0)
        self._counters[key] = n + 1
        return entry[min(n, len(entry) - 1)]

    # -- lifecycle -------------------------------------------------------
    def start(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in separate writes; without this, Nagle's
            # algorithm and the client's delayed ACK add ~40 ms to every reply.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_GET(self):
                self._answer_plain(405)

            def _answer_plain(self, status):
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                with server.lock:
                    if len(server.requests) >= MAX_REQUESTS:
                        self._answer_plain(503)
                        return
                    server.active += 1
                    server.max_active = max(server.max_active, server.active)
                try:
                    self._handle()
                finally:
                    with server.lock:
                        server.active -= 1

            def _handle(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length)
                obj, problems = check_body(raw)
                if self.headers.get("Content-Type") != "application/json":
                    problems.append("Content-Type %r" % self.headers.get("Content-Type"))
                if server.api_key is not None and self.headers.get("X-API-Key") != server.api_key:
                    problems.append("X-API-Key %r" % self.headers.get("X-API-Key"))
                # The request line as sent: http.server folds a leading "//" in self.path.
                parts = self.requestline.split(" ")
                record = {
                    "path": parts[1] if len(parts) == 3 else self.path,
                    "headers": dict(self.headers.items()),
                    "raw": raw,
                    "body": obj,
                    "problems": problems,
                    "time": time.monotonic(),
                }
                with server.lock:
                    server.requests.append(record)
                    # A body that is not UTF-8 JSON is refused before any
                    # script is looked at, as a strict server refuses it.
                    reply = REFUSED_BODY if obj is None else server._reply_for(obj)
                delay = float(reply.get("delay", 0.0))
                if delay > 0:
                    time.sleep(min(delay, 60.0))
                status = int(reply.get("status", 200))
                if "size" in reply:
                    body = b"x" * int(reply["size"])
                elif "body" in reply:
                    body = reply["body"]
                    body = body.encode() if isinstance(body, str) else body
                elif "verdict" in reply:
                    body = json.dumps(
                        {"verdict": reply["verdict"], "confidence": reply.get("confidence", 0.0)},
                        separators=(",", ":"),
                    ).encode()
                    if "pad_to" in reply:
                        body = body[:-1] + b',"pad":"'
                        body += b"x" * max(int(reply["pad_to"]) - len(body) - 2, 0) + b'"}'
                else:
                    body = b"{}"
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    for off in range(0, len(body), 65536):
                        self.wfile.write(body[off : off + 65536])
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
                with server.lock:
                    name = obj.get("file_name") if isinstance(obj, dict) else None
                    server.finished.append(name)

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            # The default backlog of 5 drops the SYNs of a burst of connects,
            # and each dropped one costs the client a 1 s retransmit.
            request_queue_size = 128

            def handle_error(self, request, client_address):
                # Clients that drop a connection (an aborted reply) are expected.
                server.errors.append(sys.exc_info()[1])

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.daemon = True
        self.thread.start()
        self._timer = threading.Timer(MAX_LIFETIME_S, self.httpd.shutdown)
        self._timer.daemon = True
        self._timer.start()
        return self

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        if self._timer:
            self._timer.cancel()
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.thread.join(timeout=5)
            self.httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# -- test inputs and running the scanner ------------------------------------

def make_pe(seed=0, extra=b"", signed=False, text_flags=0x60000020):
    """A small valid PE32 image (one .text section, of the given
    characteristics); `seed` varies its bytes. With `signed`, a WIN_CERTIFICATE
    of the PKCS#7 type is appended and named by the security directory."""
    import struct

    dos = bytearray(0x80)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x80)
    coff = struct.pack("<HHIIIHH", 0x14C, 1, 0x5F000000 + seed, 0, 0, 0xE0, 0x0102)
    opt = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 14, 0, 0x200, 0, 0, 0x1000, 0x1000, 0x2000, 0x400000, 0x1000, 0x200,
        6, 0, 0, 0, 6, 0, 0, 0x2000, 0x200, 0, 3, 0x8140,
        0x100000, 0x1000, 0x100000, 0x1000, 0, 16,
    )
    dirs = bytearray(16 * 8)
    if signed:
        struct.pack_into("<II", dirs, 4 * 8, 0x400, 16)
    opt += bytes(dirs)
    assert len(opt) == 0xE0
    sect = struct.pack("<8sIIIIIIHHI", b".text", 0x100, 0x1000, 0x200, 0x200, 0, 0, 0, 0, text_flags)
    head = bytes(dos) + b"PE\0\0" + coff + opt + sect
    head += bytes(0x200 - len(head))
    code = bytes((seed * 31 + i * 7) & 0xFF for i in range(0x1FF)) + b"\xC3"
    image = head + code
    if signed:
        image += struct.pack("<IHH", 16, 0x0200, 0x0002) + bytes(8)
    return image + extra


def write_pe_files(directory, count):
    """`count` small PE images, distinct per file, as f00000.exe, f00001.exe...
    in `directory`; returns their paths in that order."""
    import os

    paths = []
    for i in range(count):
        p = os.path.join(directory, "f%05d.exe" % i)
        with open(p, "wb") as f:
            f.write(make_pe(seed=i))
        paths.append(p)
    return paths


def scanner_bin():
    import os

    return os.environ.get("QUORVANE_BIN")


def run_scanner(args, timeout=120, prefix=()):
    """Runs the scanner (after the command words of `prefix`); returns
    (exit code, stdout text, stderr text)."""
    import subprocess

    proc = subprocess.run([*prefix, scanner_bin()] + list(args), capture_output=True,
                          timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def closed_port():
    """A local port with nothing listening on it."""
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--verdict", default="malicious")
    ap.add_argument("--confidence", type=float, default=0.9)
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--statuses", default="", help="comma-separated statuses used in turn per file")
    ap.add_argument("--replies", default="",
                    help="JSON list of reply dicts used in turn per file (overrides the above)")
    ap.add_argument("--script", default="",
                    help="JSON object: file_name or sha256 -> reply dict or list of them")
    ap.add_argument("--lifetime", type=float, default=300.0)
    args = ap.parse_args()
    default = {"verdict": args.verdict, "confidence": args.confidence, "delay": args.delay,
               "status": args.status}
    if args.statuses:
        default = [dict(default, status=int(s)) for s in args.statuses.split(",")]
    if args.replies:
        default = json.loads(args.replies)
    server = VerdictServer(script=json.loads(args.script) if args.script else None, default=default)
    server.start()
    print(server.port, flush=True)
    # Serve until stdin closes or the lifetime ends.
    deadline = time.monotonic() + min(args.lifetime, MAX_LIFETIME_S)
    try:
        t = threading.Thread(target=sys.stdin.read, daemon=True)
        t.start()
        while t.is_alive() and time.monotonic() < deadline:
            t.join(timeout=0.2)
    finally:
        server.stop()


if __name__ == "__main__":
    main()

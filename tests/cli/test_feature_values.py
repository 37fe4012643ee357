"""The raw-byte feature groups of real files, end to end through the feature
dump, against values computed here from the same bytes.

Python floats are IEEE doubles without fused multiply-add and math.log2 is the
C library's, so computing in the same order and rounding with
struct.pack('<f') gives the exact single-precision values."""
import math
import struct

import pytest

from conftest import CORPUS

FEATURES = 2568
GENERAL, HISTOGRAM, BYTEENTROPY = 0, 7, 263


def f32(x: float) -> bytes:
    return struct.pack("<f", x)


def entropy_bits(counts, n):
    h = 0.0
    for c in counts:
        if c:
            p = c / n
            h = h - p * math.log2(p)
    return h


def byte_counts(data: bytes):
    counts = [0] * 256
    for value, c in enumerate(data.count(bytes([v])) for v in range(256)):
        counts[value] = c
    return counts


HIGH_NIBBLE = bytes(v >> 4 for v in range(256))


def byteentropy(data: bytes):
    n = len(data)
    m = [[0.0] * 16 for _ in range(16)]

    def add(window: bytes, whole: bool):
        nib = window.translate(HIGH_NIBBLE)
        c = [float(nib.count(bytes([k]))) for k in range(16)]
        h = 0.0
        for k in range(16):
            if c[k] > 0:
                p = c[k] / n if whole else c[k] * (1.0 / 2048.0)
                h = h - math.log2(p) * p
        r = min(max(int(4.0 * h), 0), 15)
        for k in range(16):
            m[r][k] += c[k]

    if n <= 2047:
        add(data, True)
    else:
        w = 0
        while w + 2048 <= n:
            add(data[w:w + 2048], False)
            w += 1024
    s = 0.0
    for row in m:
        for x in row:
            s += x
    return [m[r][k] / s for r in range(16) for k in range(16)]


def expected_raw_groups(data: bytes) -> bytes:
    n = len(data)
    counts = byte_counts(data)
    general = [float(n), entropy_bits(counts, n)]
    out = bytearray()
    out += f32(general[0]) + f32(general[1])
    out += b"\0" * 4  # index 2, the validity flag, is checked on its own
    for i in range(4):
        out += f32(float(data[i]) if i < n else 0.0)
    for c in counts:
        out += f32(c / n)
    for v in byteentropy(data):
        out += f32(v)
    return bytes(out)


def corpus_files():
    manifest = CORPUS / "MANIFEST.tsv"
    if not manifest.is_file():
        return []
    rows = [line.split("\t") for line in manifest.read_text().splitlines()[1:] if line]
    rows.sort(key=lambda r: int(r[1]))
    # A spread of sizes: every sixth file by size, the largest, and one MZ
    # file that is not a PE image.
    picked = rows[::6] + [rows[-1]]
    picked += [r for r in rows if r[5] == "ne" and r not in picked][:1]
    return [pytest.param(r[0], r[5], id=r[0]) for r in picked]


@pytest.mark.skipif(not CORPUS.is_dir(), reason="shared corpus not present")
@pytest.mark.parametrize("name,kind", corpus_files())
def test_raw_groups_match_independent_computation(run, tmp_path, name, kind):
    src = CORPUS / name
    data = src.read_bytes()
    dump = tmp_path / "features.bin"
    r = run("--solo", "--dump-features", dump, src)
    assert r.returncode in (0, 1), r.stderr
    got = dump.read_bytes()
    assert len(got) == FEATURES * 4

    raw = got[:BYTEENTROPY * 4 + 256 * 4]
    want = expected_raw_groups(data)
    # Everything but the validity flag, value by value for a readable failure.
    for i in range(len(want) // 4):
        if i == 2:
            continue
        assert raw[4 * i:4 * i + 4] == want[4 * i:4 * i + 4], (
            f"value {i}: {struct.unpack('<f', raw[4 * i:4 * i + 4])[0]!r} "
            f"!= {struct.unpack('<f', want[4 * i:4 * i + 4])[0]!r}")
    # The non-PE MZ files ("ne") are not valid images; every listed PE is.
    flag = struct.unpack("<f", raw[8:12])[0]
    assert flag == (0.0 if kind == "ne" else 1.0)


def test_reference_matches_the_defined_examples():
    # The computations above against the worked examples, so that a fault in
    # them cannot hide one in the scanner.
    one = expected_raw_groups(b"\x4d")
    assert one[:4] == f32(1.0) and one[4:8] == f32(0.0) and one[12:16] == f32(77.0)
    assert one[4 * (HISTOGRAM + 77):4 * (HISTOGRAM + 78)] == f32(1.0)
    assert one[4 * (BYTEENTROPY + 4):4 * (BYTEENTROPY + 5)] == f32(1.0)
    half = bytes(1024) + b"\x10" * 1024
    be = byteentropy(half)
    assert be[64] == 0.5 and be[65] == 0.5
    assert len([v for v in byteentropy(bytes(3071)) if v]) == 1
    assert byteentropy(bytes(2048) + b"\xf0" * 1024)[64] == 0.25
    assert entropy_bits(byte_counts(bytes(range(256))), 256) == 8.0

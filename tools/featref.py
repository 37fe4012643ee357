#!/usr/bin/env python3
"""Independent reference extractor of the 2568-value feature vector.

Written from the feature definitions alone, in plain Python with numpy, to
check the C++ extractor bit for bit. Every value is computed with the same
precision rules as the definitions ask for: single-precision sums are numpy
float32 additions one at a time in list order, doubles are Python floats,
logarithms are math.log2 (the C library's log2), integers become float32 by
one correctly rounded conversion.

    python3 tools/featref.py FILE              # prints "index group value" lines
    python3 tools/featref.py FILE -o OUT.f32   # writes the 10,272 raw bytes
    python3 tools/featref.py FILE --compare DUMP.f32   # lists differing indexes
"""
import functools
import math
import re
import sys

import numpy as np

FEATURE_COUNT = 2568
MASK32 = 0xFFFFFFFF

GROUPS = [
    ("general", 0, 7),
    ("histogram", 7, 256),
    ("byteentropy", 263, 256),
    ("strings", 519, 177),
    ("header", 696, 74),
    ("section", 770, 224),
    ("imports", 994, 1282),
    ("exports", 2276, 129),
    ("datadirectories", 2405, 34),
    ("richheader", 2439, 33),
    ("authenticode", 2472, 8),
    ("warnings", 2480, 88),
]


def group_of(index):
    for name, first, count in GROUPS:
        if first <= index < first + count:
            return name
    return "?"


# ---------------------------------------------------------------- conversions

def f32_int(n):
    """The integer n rounded once, to nearest even, to float32."""
    mag = -n if n < 0 else n
    bits = mag.bit_length()
    if bits > 24:
        shift = bits - 24
        q, r = divmod(mag, 1 << shift)
        half = 1 << (shift - 1)
        if r > half or (r == half and (q & 1)):
            q += 1
        mag = q << shift
    # mag now has at most 24 significant bits: exact as a double and a float.
    return np.float32(float(-mag if n < 0 else mag))


def f32(x):
    """A double rounded to nearest float32."""
    return np.float32(x)


def u16(b, off):
    return b[off] | (b[off + 1] << 8)


def u32(b, off):
    return int.from_bytes(b[off:off + 4], "little")


def u64(b, off):
    return int.from_bytes(b[off:off + 8], "little")


def tolower_bytes(s):
    # bytes.lower() changes only A-Z: the C locale's tolower.
    return s.lower()


# ---------------------------------------------------------------- entropy

def entropy_of_counts(counts, n):
    """Shannon entropy in bits from 256 byte counts, terms in byte order."""
    h = 0.0
    nd = float(n)
    for b in np.flatnonzero(counts).tolist():
        p = float(int(counts[b])) / nd
        h = h - p * math.log2(p)
    return h


def calc_entropy(buf):
    n = len(buf)
    if n == 0:
        return 0.0
    counts = np.bincount(np.frombuffer(buf, dtype=np.uint8), minlength=256)
    return entropy_of_counts(counts, n)


# ---------------------------------------------------------------- hashing

def murmur3_32(key, seed=0):
    c1, c2 = 0xCC9E2D51, 0x1B873593
    n = len(key)
    h = seed & MASK32
    nblocks = n // 4
    for i in range(nblocks):
        k = key[4 * i] | (key[4 * i + 1] << 8) | (key[4 * i + 2] << 16) | (key[4 * i + 3] << 24)
        k = (k * c1) & MASK32
        k = ((k << 15) | (k >> 17)) & MASK32
        k = (k * c2) & MASK32
        h ^= k
        h = ((h << 13) | (h >> 19)) & MASK32
        h = (h * 5 + 0xE6546B64) & MASK32
    tail = key[4 * nblocks:]
    k = 0
    t = len(tail)
    if t >= 3:
        k ^= tail[2] << 16
    if t >= 2:
        k ^= tail[1] << 8
    if t >= 1:
        k ^= tail[0]
        k = (k * c1) & MASK32
        k = ((k << 15) | (k >> 17)) & MASK32
        k = (k * c2) & MASK32
        h ^= k
    h ^= n & MASK32
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & MASK32
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & MASK32
    h ^= h >> 16
    return h


def signed_hash(s):
    h = murmur3_32(s)
    return h - (1 << 32) if h & 0x80000000 else h


@functools.lru_cache(maxsize=1 << 16)
def bin_and_sign(s, nbins):
    """(bin, negative) for a byte string by the shared bin rule."""
    h = signed_hash(s)
    return (abs(h) % nbins), h < 0


# ---------------------------------------------------------------- parser

W_EP_OUTSIDE = "AddressOfEntryPoint lies outside the sections' boundaries..."
W_HDRS_SMALLER = "SizeOfHeaders is smaller than AddressOfEntryPoint..."
W_TOO_MANY = "Too many sections..."
W_SUSP_FLAGS = "Suspicious flags set for section..."
W_RAW_LARGER = "...SizeOfRawData is larger than file."
W_PTR_BEYOND = "...PointerToRawData points beyond the end of the file."
W_NULL_BYTES = "...Contents are null-bytes."
W_VS_LARGE = "...VirtualSize is extremely large > 256MiB"
W_VA_BEYOND = "...VirtualAddress is beyond 0x10000000"
W_NRVA = "Suspicious NumberOfRvaAndSizes in the Optional Header..."
W_RICH = "Rich Header is malformed..."
W_CORRUPT = "Corrupt header..."


class Section:
    __slots__ = ("name", "VirtualSize", "VirtualAddress", "SizeOfRawData",
                 "PointerToRawData", "Characteristics", "entropy")


class Parsed:
    def __init__(self):
        self.valid = False
        self.dos_header = bytes(64)
        self.file_header = bytes(20)
        self.is_pe32plus = False
        self.Magic = 0
        self.opt = {}  # optional-header members by name, absent = 0
        self.NumberOfRvaAndSizes = 0
        self.data_directories = [(0, 0)] * 16  # (VirtualAddress, Size)
        self.sections = []
        self.imports = []  # (dll bytes, [function bytes])
        self.exports = []
        self.rich_entries = []
        self.overlay_offset = 0
        self.overlay_size = 0
        self.warnings = []
        self._map = None

    def o(self, name):
        return self.opt.get(name, 0)

    # File offset of an RVA through the section list; 0 = not mapped.
    def rva_to_offset(self, rva, size):
        secs = self.sections
        if len(secs) <= 32:
            for s in secs:
                if rva < s.VirtualAddress:
                    continue
                end = (s.VirtualAddress + max(s.VirtualSize, s.SizeOfRawData)) & MASK32
                if rva >= end:
                    continue
                off = (rva - s.VirtualAddress + s.PointerToRawData) & MASK32
                if off < size:
                    return off
            return 0
        if self._map is None:
            va = np.array([s.VirtualAddress for s in secs], dtype=np.int64)
            end = np.array([(s.VirtualAddress + max(s.VirtualSize, s.SizeOfRawData)) & MASK32
                            for s in secs], dtype=np.int64)
            ptr = np.array([s.PointerToRawData for s in secs], dtype=np.int64)
            self._map = (va, end, ptr)
        va, end, ptr = self._map
        off = (rva - va + ptr) & MASK32
        ok = np.flatnonzero((rva >= va) & (rva < end) & (off < size))
        return int(off[ok[0]]) if len(ok) else 0


def read_cstring(data, size, offset, max_len):
    if offset >= size:
        return b""
    stop = min(size, offset + max_len)
    nul = data.find(b"\0", offset, stop)
    return bytes(data[offset:stop if nul < 0 else nul])


OPT_FIELDS_32 = [
    ("MajorLinkerVersion", 2, 1), ("MinorLinkerVersion", 3, 1), ("SizeOfCode", 4, 4),
    ("SizeOfInitializedData", 8, 4), ("SizeOfUninitializedData", 12, 4),
    ("AddressOfEntryPoint", 16, 4), ("BaseOfCode", 20, 4), ("ImageBase", 28, 4),
    ("SectionAlignment", 32, 4), ("FileAlignment", 36, 4),
    ("MajorOperatingSystemVersion", 40, 2), ("MinorOperatingSystemVersion", 42, 2),
    ("MajorImageVersion", 44, 2), ("MinorImageVersion", 46, 2),
    ("MajorSubsystemVersion", 48, 2), ("MinorSubsystemVersion", 50, 2),
    ("SizeOfImage", 56, 4), ("SizeOfHeaders", 60, 4), ("CheckSum", 64, 4),
    ("Subsystem", 68, 2), ("DllCharacteristics", 70, 2),
    ("SizeOfStackReserve", 72, 4), ("SizeOfStackCommit", 76, 4),
    ("SizeOfHeapReserve", 80, 4), ("SizeOfHeapCommit", 84, 4),
    ("NumberOfRvaAndSizes", 92, 4),
]
OPT_FIELDS_64 = [
    ("MajorLinkerVersion", 2, 1), ("MinorLinkerVersion", 3, 1), ("SizeOfCode", 4, 4),
    ("SizeOfInitializedData", 8, 4), ("SizeOfUninitializedData", 12, 4),
    ("AddressOfEntryPoint", 16, 4), ("BaseOfCode", 20, 4), ("ImageBase", 24, 8),
    ("SectionAlignment", 32, 4), ("FileAlignment", 36, 4),
    ("MajorOperatingSystemVersion", 40, 2), ("MinorOperatingSystemVersion", 42, 2),
    ("MajorImageVersion", 44, 2), ("MinorImageVersion", 46, 2),
    ("MajorSubsystemVersion", 48, 2), ("MinorSubsystemVersion", 50, 2),
    ("SizeOfImage", 56, 4), ("SizeOfHeaders", 60, 4), ("CheckSum", 64, 4),
    ("Subsystem", 68, 2), ("DllCharacteristics", 70, 2),
    ("SizeOfStackReserve", 72, 8), ("SizeOfStackCommit", 80, 8),
    ("SizeOfHeapReserve", 88, 8), ("SizeOfHeapCommit", 96, 8),
    ("NumberOfRvaAndSizes", 108, 4),
]


def parse_pe(data):
    data = bytes(data)
    size = len(data)
    pe = Parsed()
    if size < 64:
        return pe
    pe.dos_header = data[:64]
    if u16(data, 0) != 0x5A4D:
        return pe
    lfanew = u32(data, 60)
    if lfanew + 24 > size:
        return pe
    if u32(data, lfanew) != 0x00004550:
        return pe
    pe.file_header = data[lfanew + 4:lfanew + 24]
    if lfanew + 26 > size:
        return pe
    pe.Magic = u16(data, lfanew + 24)
    base = lfanew + 24
    if pe.Magic == 0x10B:
        need, fields, dd_off = 224, OPT_FIELDS_32, 96
    elif pe.Magic == 0x20B:
        pe.is_pe32plus = True
        need, fields, dd_off = 240, OPT_FIELDS_64, 112
    else:
        return pe
    if base + need > size:
        pe.warnings.append(W_CORRUPT)
        pe.valid = True
        return pe
    for name, off, width in fields:
        pe.opt[name] = int.from_bytes(data[base + off:base + off + width], "little")
    nrva = pe.opt["NumberOfRvaAndSizes"]
    pe.NumberOfRvaAndSizes = nrva
    dirs = [(0, 0)] * 16
    for i in range(min(nrva, 16)):
        p = base + dd_off + 8 * i
        dirs[i] = (u32(data, p), u32(data, p + 4))
    pe.data_directories = dirs

    fh = pe.file_header
    nsec = u16(fh, 2)
    table = base + u16(fh, 16)
    entropy_cache = {}
    if nsec != 0 and table + 40 <= size:
        count = 0
        while count < nsec and table + 40 * (count + 1) <= size:
            h = table + 40 * count
            s = Section()
            raw = data[h:h + 8]
            nul = raw.find(b"\0")
            if nul >= 0:
                raw = raw[:nul]
            while raw.endswith(b" "):
                raw = raw[:-1]
            s.name = tolower_bytes(raw)
            s.VirtualSize = u32(data, h + 8)
            s.VirtualAddress = u32(data, h + 12)
            s.SizeOfRawData = u32(data, h + 16)
            s.PointerToRawData = u32(data, h + 20)
            s.Characteristics = u32(data, h + 36)
            s.entropy = 0.0
            if s.SizeOfRawData != 0 and s.PointerToRawData + s.SizeOfRawData <= size:
                key = (s.PointerToRawData, s.SizeOfRawData)
                if key not in entropy_cache:
                    entropy_cache[key] = calc_entropy(
                        data[s.PointerToRawData:s.PointerToRawData + s.SizeOfRawData])
                s.entropy = entropy_cache[key]
            pe.sections.append(s)
            count += 1
        end = max(s.PointerToRawData + s.SizeOfRawData for s in pe.sections)
        if end != 0 and end < size:
            pe.overlay_offset = end
            pe.overlay_size = size - end

    _rich(pe, data, size)
    if nrva >= 2:
        _imports(pe, data, size)
    if nrva >= 1:
        _exports(pe, data, size)
    _warnings(pe, size)
    pe.valid = True
    return pe


def _rich(pe, data, size):
    limit = min(size, 1024) - 4
    k = 128
    while k < limit:
        if u32(data, k) == 0x68636952:
            break
        k += 4
    else:
        return
    if k + 8 > size:
        return
    key = u32(data, k + 4)
    j = 128
    while j < k:
        if u32(data, j) ^ key == 0x536E6144:
            break
        j += 4
    else:
        return
    m = j + 16
    while m < k:
        pe.rich_entries.append(u32(data, m) ^ key)
        m += 4


def _imports(pe, data, size):
    va, sz = pe.data_directories[1]
    if va == 0 or sz == 0:
        return
    d = pe.rva_to_offset(va, size)
    if d == 0 or d + 20 > size:
        return
    width = 8 if pe.is_pe32plus else 4
    top = 1 << (8 * width - 1)
    for k in range(10000):
        p = d + 20 * k
        if p + 20 > size:
            break
        oft, name_rva, ft = u32(data, p), u32(data, p + 12), u32(data, p + 16)
        if name_rva == 0 and ft == 0:
            break
        n = pe.rva_to_offset(name_rva, size)
        if n == 0:
            continue
        dll = read_cstring(data, size, n, 256)
        if not dll:
            continue
        t = oft if oft != 0 else ft
        if t == 0:
            continue
        a = pe.rva_to_offset(t, size)
        if a == 0:
            continue
        funcs = []
        for l in range(10000):
            q = a + width * l
            if q + width > size:
                break
            v = int.from_bytes(data[q:q + width], "little")
            if v == 0:
                break
            if v & top:
                funcs.append(dll + b":ordinal" + str(v & 0xFFFF).encode())
            else:
                r = (v & MASK32) & 0x7FFFFFFF
                hoff = pe.rva_to_offset(r, size)
                if hoff == 0:
                    continue
                name = read_cstring(data, size, hoff + 2, 10000)
                if name:
                    funcs.append(name)
        pe.imports.append((dll, funcs))


def _exports(pe, data, size):
    va, sz = pe.data_directories[0]
    if va == 0 or sz == 0:
        return
    x = pe.rva_to_offset(va, size)
    if x == 0 or x + 40 > size:
        return
    base = u32(data, x + 16)
    nfunc = u32(data, x + 20)
    nnames = u32(data, x + 24)
    aon = u32(data, x + 32)
    aono = u32(data, x + 36)
    if 1 <= nnames <= 99999:
        p = pe.rva_to_offset(aon, size)
        if p != 0:
            for i in range(nnames):
                if p + 4 * i + 4 > size:
                    break
                s = pe.rva_to_offset(u32(data, p + 4 * i), size)
                if s != 0:
                    name = read_cstring(data, size, s, 10000)
                    if name:
                        pe.exports.append(name)
    if nnames < nfunc <= 99999:
        used = set()
        if nnames > 0:
            q = pe.rva_to_offset(aono, size)
            if q != 0:
                for c in range(nnames):
                    if q + 2 * c + 2 > size:
                        break
                    used.add(u16(data, q + 2 * c))
        for i in range(nfunc):
            if (i & 0xFFFF) in used:
                continue
            pe.exports.append(b"ordinal" + str((base + i) & MASK32).encode())


def _warnings(pe, size):
    ep = pe.o("AddressOfEntryPoint")
    w = pe.warnings
    if ep != 0 and not any(s.VirtualAddress <= ep < ((s.VirtualAddress + s.VirtualSize) & MASK32)
                           for s in pe.sections):
        w.append(W_EP_OUTSIDE)
    if ep != 0 and ep < pe.o("SizeOfHeaders"):
        w.append(W_HDRS_SMALLER)
    if u16(pe.file_header, 2) > 96:
        w.append(W_TOO_MANY)
    for s in pe.sections:
        if (s.Characteristics & 0x20000000) and (s.Characteristics & 0x80000000):
            w.append(W_SUSP_FLAGS)
        if s.SizeOfRawData != 0 and ((s.PointerToRawData + s.SizeOfRawData) & MASK32) > size:
            w.append(W_RAW_LARGER)
        if s.PointerToRawData != 0 and s.PointerToRawData > size:
            w.append(W_PTR_BEYOND)
        if s.VirtualSize == 0 and s.SizeOfRawData == 0:
            w.append(W_NULL_BYTES)
        if s.VirtualSize > 0x10000000:
            w.append(W_VS_LARGE)
        if s.VirtualAddress > 0x10000000:
            w.append(W_VA_BEYOND)
    if pe.NumberOfRvaAndSizes > 16:
        w.append(W_NRVA)
    if pe.rich_entries and all(v == 0 for v in pe.rich_entries):
        w.append(W_RICH)


# ---------------------------------------------------------------- raw bytes

def feat_general(data, valid, out):
    n = len(data)
    out[0] = f32_int(n)
    if n == 0:
        out[2] = np.float32(1.0 if valid else 0.0)
        return
    out[1] = f32(calc_entropy(data))
    out[2] = np.float32(1.0 if valid else 0.0)
    for i in range(4):
        out[3 + i] = np.float32(data[i] if i < n else 0)


def feat_histogram(data, out):
    n = len(data)
    if n == 0:
        return
    counts = np.bincount(np.frombuffer(data, dtype=np.uint8), minlength=256)
    nd = float(n)
    for b in range(256):
        out[7 + b] = f32(float(int(counts[b])) / nd)


# -p*log2(p) terms never change; for a 2048-byte window p = c / 2048 exactly.
_WINDOW_TERM = [0.0] + [math.log2(c * 2.0 ** -11) * (c * 2.0 ** -11) for c in range(1, 2049)]


def _entropy_row(h):
    r = int(4.0 * h)  # truncation toward zero
    return 0 if r < 0 else (15 if r > 15 else r)


def feat_byteentropy(data, out):
    n = len(data)
    if n == 0:
        return
    nib = np.frombuffer(data, dtype=np.uint8) >> 4
    m = np.zeros((16, 16), dtype=np.float64)
    if n < 2048:
        c = np.bincount(nib, minlength=16)
        h = 0.0
        nd = float(n)
        for v in range(16):
            if c[v] > 0:
                p = float(int(c[v])) / nd
                h = h - math.log2(p) * p
        m[_entropy_row(h)] += c
    else:
        nblocks = n // 1024
        blocks = nib[:nblocks * 1024].reshape(nblocks, 1024)
        bc = np.stack([(blocks == v).sum(axis=1) for v in range(16)], axis=1)
        win = bc[:-1] + bc[1:]  # window w covers blocks w and w + 1
        assert len(win) == (n - 2048) // 1024 + 1
        table = np.array(_WINDOW_TERM)
        h = np.zeros(len(win))
        for v in range(16):
            h = h - table[win[:, v]]  # a zero count subtracts 0.0: no change
        rows = np.clip(np.trunc(4.0 * h), 0, 15).astype(np.int64)
        np.add.at(m, rows, win.astype(np.float64))
    s = 0.0
    for r in range(16):
        for v in range(16):
            s += float(m[r, v])
    if s > 0:
        for r in range(16):
            for v in range(16):
                out[263 + 16 * r + v] = f32(float(m[r, v]) / s)


# ---------------------------------------------------------------- strings

# (pattern bytes or None, case_insensitive, kind), in vector order from 619.
STRING_PATTERNS = [
    (b"/URI", False, 0), (b"/bin/", False, 0), (b"/dev/", False, 0), (b"/proc/", False, 0),
    (b"/tmp/", False, 0), (b"/usr/", False, 0), (b".click", True, 0),
    (b"/EmbeddedFile", False, 0), (b"/FlateDecode", False, 0), (b"<script", True, 0),
    (b"Invoke-Command", False, 0), (b"Invoke-Expression", False, 0),
    (b"Start-process", False, 0), (b"base64", True, 0),
    (b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", False, 0),
    (None, False, 1), (b"cache", True, 0), (b"certificate", True, 0), (b"clipboard", True, 0),
    (b"command", True, 0), (b"connect", True, 0), (b"cookie", True, 0), (b"create", True, 0),
    (b"crypt", False, 0), (b"debug", True, 0), (b"decode", True, 0), (b"delete", True, 0),
    (b"desktop", True, 0), (b"directory", True, 0), (b"disk", True, 0),
    (b"!This program ", False, 0), (b"download", True, 0), (None, False, 2),
    (b"encode", True, 0), (b"enum", True, 0), (b"environment", True, 0), (b"exit", True, 0),
    (b"file", True, 0), (None, False, 7), (b"ftp:", True, 0), (b"GET /", True, 0),
    (b"hidden", True, 0), (b"hostname", True, 0), (b"html", True, 0), (b"HTTP/", True, 0),
    (b"http://", True, 0), (b"https://", True, 0), (b"install", True, 0),
    (b"internet", True, 0), (None, False, 3), (None, False, 4), (b"javascript", True, 0),
    (b"keyboard", True, 0), (None, False, 2), (b"memory", True, 0), (b"module", True, 0),
    (b"mutex", True, 0), (b"onclick", True, 0), (b"password", True, 0), (b"POST /", True, 0),
    (b"powershell", True, 0), (b"privilege", True, 0), (b"process", True, 0),
    (None, False, 6), (b"remote", True, 0), (b"resource", True, 0), (b"security", True, 0),
    (b"service", True, 0), (b"shell", True, 0), (b"snapshot", True, 0), (b"system", True, 0),
    (b"thread", True, 0), (b"token", True, 0), (None, False, 5), (b"User-Agent", False, 0),
    (b"wallet", True, 0), (b"window", True, 0),
]
assert len(STRING_PATTERNS) == 77

_RUN_RE = re.compile(rb"[\x20-\x7f]{5,}")
_HEX = rb"[0-9A-Fa-f]"
_MAC_RE = re.compile(_HEX + rb"{2}(?:[:\-]" + _HEX + rb"{2}){5}")
_B58_RE = re.compile(rb"[1-9A-HJ-NP-Za-km-z]{26,}")
_IPV4_HINT_RE = re.compile(rb"[0-9]\.[0-9]{1,3}\.[0-9]{1,3}\.")
_HEXCOLON_RE = re.compile(rb"[0-9A-Fa-f:]{15,}")
_IPV6_TAIL_RE = re.compile(_HEX + rb"{1,4}(?::" + _HEX + rb"{1,4}){7}\Z")
_URL_RE = re.compile(rb"http://|https://|ftp://")
_REG_RE = re.compile(rb"KHEY_|KHLM|HKCU")
_DRIVE_RE = re.compile(rb"(?<![A-Za-z0-9])C:/")


def ipv4_run_matches(run):
    """The three-counter pass over one run (digits, octet value, dots)."""
    digits = value = dots = 0
    for c in run:
        if 0x30 <= c <= 0x39:
            digits += 1
            value = value * 10 + (c - 0x30)
            if digits > 3 or value > 255:
                digits = value = dots = 0
        elif c == 0x2E and digits > 0:
            dots += 1
            if dots == 3:
                return True
            digits = value = 0
        else:
            digits = value = dots = 0
    return False


def feat_strings(data, out):
    runs = [(m.start(), m.end()) for m in _RUN_RE.finditer(data)]
    if not runs:
        return
    # The runs joined by a byte that is in no run: no match can cross a border,
    # and a run's first character follows a non-alphanumeric byte.
    text = b"\n".join(data[a:b] for a, b in runs)
    starts = np.zeros(len(runs), dtype=np.int64)
    pos = 0
    total = 0
    for i, (a, b) in enumerate(runs):
        starts[i] = pos
        pos += (b - a) + 1
        total += b - a
    nruns = len(runs)
    out[519] = f32_int(nruns)
    out[520] = f32(float(total) / float(nruns))
    out[521] = f32_int(total)
    counts = np.bincount(np.frombuffer(text, dtype=np.uint8), minlength=256)
    td = float(total)
    h = 0.0
    for i in range(96):
        c = int(counts[0x20 + i])
        out[522 + i] = f32(float(c) / td)
        if c > 0:
            p = float(c) / td
            h = h - p * math.log2(p)
    out[618] = f32(h)

    def run_of(p):
        return int(np.searchsorted(starts, p, side="right")) - 1

    def count_literal(hay, needle):
        hits = 0
        p = hay.find(needle)
        while p >= 0:
            r = run_of(p)
            hits += 1
            nxt = int(starts[r + 1]) if r + 1 < nruns else len(hay)
            p = hay.find(needle, nxt)
        return hits

    def count_regex(rx, check=None):
        seen = set()
        for m in rx.finditer(text):
            r = run_of(m.start())
            if r in seen:
                continue
            if check is None or check(m.group()):
                seen.add(r)
        return len(seen)

    lower = text.lower()
    run_bytes = None
    for row, (pat, ci, kind) in enumerate(STRING_PATTERNS):
        if kind == 0:
            n = count_literal(lower, pat.lower()) if ci else count_literal(text, pat)
        elif kind == 1:
            def b58(s):
                ln = len(s)
                return b"1" in s[max(0, ln - 35):ln - 25] or b"3" in s[max(0, ln - 35):ln - 25]
            n = count_regex(_B58_RE, b58)
        elif kind == 2:
            n = count_regex(_MAC_RE)
        elif kind == 3:
            if run_bytes is None:
                run_bytes = [data[a:b] for a, b in runs]
            cand = {run_of(m.start()) for m in _IPV4_HINT_RE.finditer(text)}
            n = sum(1 for r in cand if ipv4_run_matches(run_bytes[r]))
        elif kind == 4:
            n = count_regex(_HEXCOLON_RE, lambda s: _IPV6_TAIL_RE.search(s) is not None)
        elif kind == 5:
            n = count_regex(_URL_RE)
        elif kind == 6:
            n = count_regex(_REG_RE)
        elif kind == 7:
            n = count_regex(_DRIVE_RE)
        else:
            n = 0
        out[619 + row] = f32_int(n)


# ---------------------------------------------------------------- name tables

MACHINE_NAMES = {
    0x0000: "UNKNOWN", 0x014C: "I386", 0x0162: "R3000", 0x0166: "R4000", 0x0168: "R10000",
    0x0169: "WCEMIPSV2", 0x0184: "ALPHA", 0x01A2: "SH3", 0x01A3: "SH3DSP", 0x01A4: "SH3E",
    0x01A6: "SH4", 0x01A8: "SH5", 0x01C0: "ARM", 0x01C2: "THUMB", 0x01C4: "ARMNT",
    0x01D3: "AM33", 0x01F0: "POWERPC", 0x01F1: "POWERPCFP", 0x0200: "IA64", 0x0266: "MIPS16",
    0x0284: "ALPHA64", 0x0366: "MIPSFPU", 0x0466: "MIPSFPU16", 0x0520: "TRICORE",
    0x0CEF: "CEF", 0x0EBC: "EBC", 0x5032: "RISCV32", 0x5064: "RISCV64", 0x5128: "RISCV128",
    0x6232: "LOONGARCH32", 0x6264: "LOONGARCH64", 0x8664: "AMD64", 0x9041: "M32R",
    0xAA64: "ARM64", 0xC0EE: "CEE",
}
MACHINE_TYPES = [
    "UNKNOWN", "I386", "R3000", "R4000", "R10000", "WCEMIPSV2", "ALPHA", "SH3", "SH3DSP", "SH3E",
    "SH4", "SH5", "ARM", "THUMB", "ARMNT", "AM33", "POWERPC", "POWERPCFP", "IA64", "MIPS16",
    "ALPHA64", "AXP64", "MIPSFPU", "MIPSFPU16", "TRICORE", "CEF", "EBC", "RISCV32", "RISCV64",
    "RISCV128", "LOONGARCH32", "LOONGARCH64", "AMD64", "M32R", "ARM64", "CEE",
]
SUBSYSTEM_NAMES = {
    0: "UNKNOWN", 1: "NATIVE", 2: "WINDOWS_GUI", 3: "WINDOWS_CUI", 5: "OS2_CUI", 7: "POSIX_CUI",
    8: "NATIVE_WINDOWS", 9: "WINDOWS_CE_GUI", 10: "EFI_APPLICATION",
    11: "EFI_BOOT_SERVICE_DRIVER", 12: "EFI_RUNTIME_DRIVER", 13: "EFI_ROM", 14: "XBOX",
    16: "WINDOWS_BOOT_APPLICATION",
}
SUBSYSTEM_TYPES = [
    "UNKNOWN", "NATIVE", "WINDOWS_GUI", "WINDOWS_CUI", "OS2_CUI", "POSIX_CUI", "NATIVE_WINDOWS",
    "WINDOWS_CE_GUI", "EFI_APPLICATION", "EFI_BOOT_SERVICE_DRIVER", "EFI_RUNTIME_DRIVER",
    "EFI_ROM", "XBOX", "WINDOWS_BOOT_APPLICATION",
]

SECTION_FLAGS = [
    (0x00000008, b"TYPE_NO_PAD"), (0x00000020, b"CNT_CODE"),
    (0x00000040, b"CNT_INITIALIZED_DATA"), (0x00000080, b"CNT_UNINITIALIZED_DATA"),
    (0x00000100, b"LNK_OTHER"), (0x00000200, b"LNK_INFO"), (0x00000800, b"LNK_REMOVE"),
    (0x00001000, b"LNK_COMDAT"), (0x00004000, b"NO_DEFER_SPEC_EXC"), (0x00008000, b"GPREL"),
] + [((i + 1) << 20, b"ALIGN_%dBYTES" % (1 << i)) for i in range(14)] + [
    (0x01000000, b"LNK_NRELOC_OVFL"), (0x02000000, b"MEM_DISCARDABLE"),
    (0x04000000, b"MEM_NOT_CACHED"), (0x08000000, b"MEM_NOT_PAGED"), (0x10000000, b"MEM_SHARED"),
    (0x20000000, b"MEM_EXECUTE"), (0x40000000, b"MEM_READ"), (0x80000000, b"MEM_WRITE"),
]
assert len(SECTION_FLAGS) == 32 and SECTION_FLAGS[23] == (0x00E00000, b"ALIGN_8192BYTES")


def section_char_flags(ch):
    align = ch & 0x00F00000
    out = []
    for value, name in SECTION_FLAGS:
        if name.startswith(b"ALIGN_"):
            if align == value:
                out.append(name)
        elif ch & value:
            out.append(name)
    return out


# ---------------------------------------------------------------- header

DOS_WORD_OFFSETS = [0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 36, 38]


def feat_header(pe, out):
    fh = pe.file_header
    o = pe.o
    out[696] = f32_int(u32(fh, 4))
    out[697] = f32_int(u16(fh, 2))
    out[698] = f32_int(u32(fh, 12))
    out[699] = f32_int(u16(fh, 16))
    out[700] = f32_int(u32(fh, 8))
    mname = MACHINE_NAMES.get(u16(fh, 0), "UNKNOWN")
    out[701] = f32_int(MACHINE_TYPES.index(mname))
    sname = SUBSYSTEM_NAMES.get(o("Subsystem"), "UNKNOWN")
    out[702] = f32_int(SUBSYSTEM_TYPES.index(sname))
    for i, name in enumerate([
            "MajorImageVersion", "MinorImageVersion", "MajorLinkerVersion", "MinorLinkerVersion",
            "MajorOperatingSystemVersion", "MinorOperatingSystemVersion",
            "MajorSubsystemVersion", "MinorSubsystemVersion", "SizeOfCode", "SizeOfHeaders",
            "SizeOfImage", "SizeOfInitializedData", "SizeOfUninitializedData",
            "SizeOfStackReserve", "SizeOfStackCommit", "SizeOfHeapReserve", "SizeOfHeapCommit",
            "AddressOfEntryPoint", "BaseOfCode", "ImageBase", "SectionAlignment", "CheckSum"]):
        out[703 + i] = f32_int(o(name))
    out[725] = f32_int(pe.NumberOfRvaAndSizes)
    ch = u16(fh, 18)
    for k in range(16):
        out[726 + k] = np.float32(1.0 if ch & (1 << k) else 0.0)
    dch = o("DllCharacteristics")
    for k in range(11):
        out[742 + k] = np.float32(1.0 if dch & (1 << (k + 5)) else 0.0)
    for i, off in enumerate(DOS_WORD_OFFSETS):
        out[753 + i] = f32_int(u16(pe.dos_header, off))
    lf = u32(pe.dos_header, 60)
    out[769] = f32_int(lf - (1 << 32) if lf & 0x80000000 else lf)


# ---------------------------------------------------------------- sections

def _hash_pairs_signed(pairs, nbins):
    bins = [np.float32(0.0)] * nbins
    for key, value in pairs:
        b, neg = bin_and_sign(key, nbins)
        bins[b] = np.float32(bins[b] + (-value if neg else value))
    return bins


def feat_section(data, pe, out):
    size = len(data)
    secs = pe.sections
    if not pe.valid or not secs:
        return
    ep = pe.o("AddressOfEntryPoint")
    entry = b""
    found = False
    for s in secs:
        if s.VirtualAddress <= ep < ((s.VirtualAddress + s.VirtualSize) & MASK32):
            entry = s.name
            found = True
            break
    if not found or entry == b"":
        for s in secs:
            if s.Characteristics & 0x20000000:
                entry = s.name
                break
    n = zero_raw = unnamed = rx = wr = 0
    ent, raw_ratio, rv_ratio = [], [], []
    sized = float(size)
    flag_lists = []
    for s in secs:
        n += 1
        if s.SizeOfRawData == 0:
            zero_raw += 1
        if s.name == b"":
            unnamed += 1
        flags = section_char_flags(s.Characteristics)
        flag_lists.append(flags)
        if b"MEM_READ" in flags and b"MEM_EXECUTE" in flags:
            rx += 1
        if b"MEM_WRITE" in flags:
            wr += 1
        ent.append(s.entropy)
        raw_ratio.append(float(s.SizeOfRawData) / sized)
        rv_ratio.append(float(s.SizeOfRawData) / float(s.VirtualSize) if s.VirtualSize else 0.0)
    ov_ent = ov_ratio = 0.0
    if pe.overlay_size > 0 and pe.overlay_offset + pe.overlay_size <= size:
        ov_ent = calc_entropy(data[pe.overlay_offset:pe.overlay_offset + pe.overlay_size])
        ov_ratio = float(pe.overlay_size) / sized
    ent += [ov_ent, 0.0]
    raw_ratio += [ov_ratio, 0.0]
    rv_ratio += [0.0]
    for i, v in enumerate([n, zero_raw, unnamed, rx, wr]):
        out[770 + i] = f32_int(v)
    out[775], out[776] = f32(max(ent)), f32(min(ent))
    out[777], out[778] = f32(max(raw_ratio)), f32(min(raw_ratio))
    out[779], out[780] = f32(max(rv_ratio)), f32(min(rv_ratio))
    raw_pairs = [(s.name, f32_int(s.SizeOfRawData)) for s in secs]
    vs_pairs = [(s.name, f32_int(s.VirtualSize)) for s in secs]
    ent_pairs = [(s.name, f32(s.entropy)) for s in secs]
    flag_strings = [s.name + b":" + f for s, fl in zip(secs, flag_lists) for f in fl]
    for base, pairs in ((781, raw_pairs), (831, vs_pairs), (881, ent_pairs),
                        (931, [(f, np.float32(1.0)) for f in flag_strings]),
                        (981, [(entry, np.float32(1.0))])):
        bins = _hash_pairs_signed(pairs, 10 if base == 981 else 50)
        out[base:base + len(bins)] = bins
    out[991] = f32_int(pe.overlay_size)
    out[992] = f32(ov_ratio)
    out[993] = f32(ov_ent)


# ---------------------------------------------------------------- imports / exports

def feat_imports(pe, out):
    if not pe.valid or not pe.imports:
        return
    libs = []
    seen = set()
    strings = []
    for dll, funcs in pe.imports:
        lib = tolower_bytes(dll)
        if lib not in seen:
            seen.add(lib)
            libs.append(lib)
        for f in funcs:
            strings.append(lib + b":" + f)
    out[994] = f32_int(len(strings))
    out[995] = f32_int(len(libs))
    bins = [np.float32(0.0)] * 256
    for lib in libs:
        b, _ = bin_and_sign(lib, 256)
        bins[b] = np.float32(bins[b] + np.float32(1.0))
    out[996:1252] = bins
    bins = [np.float32(0.0)] * 1024
    cache = {}
    for s in strings:
        if s not in cache:
            cache[s] = bin_and_sign(s, 1024)[0]
        b = cache[s]
        bins[b] = np.float32(bins[b] + np.float32(1.0))
    out[1252:2276] = bins


def feat_exports(pe, out):
    if not pe.valid or not pe.exports:
        return
    out[2276] = np.float32(128.0)
    bins = [np.float32(0.0)] * 128
    for s in pe.exports:
        b, neg = bin_and_sign(s, 128)
        bins[b] = np.float32(bins[b] + np.float32(-1.0 if neg else 1.0))
    out[2277:2405] = bins


# ---------------------------------------------------------------- directories, Rich, Authenticode

def feat_datadirectories(pe, out):
    if not pe.valid:
        return
    k = min(pe.NumberOfRvaAndSizes, 16)
    for i in range(k):
        va, sz = pe.data_directories[i]
        out[2405 + 2 * i] = f32_int(sz)
        out[2406 + 2 * i] = f32_int(va)
    if pe.NumberOfRvaAndSizes > 5 and pe.data_directories[5][1] != 0:
        out[2437] = np.float32(1.0)


def feat_richheader(pe, out):
    e = pe.rich_entries
    n = len(e)
    if n == 0:
        return
    out[2439] = f32_int(n // 2)
    pairs = [(str(e[j]).encode(), f32_int(e[j + 1])) for j in range(0, n - 1, 2)]
    out[2440:2472] = _hash_pairs_signed(pairs, 32)


COUNTERSIGNER_OID = bytes([0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06])


def feat_authenticode(data, pe, out):
    size = len(data)
    if not pe.valid or pe.NumberOfRvaAndSizes <= 4:
        return
    off, sz = pe.data_directories[4]
    if off == 0 or sz == 0 or off + sz > size:
        return
    if off + 8 > size or u16(data, off + 6) != 2:
        out[2476] = np.float32(1.0)
        return
    out[2472] = np.float32(1.0)
    dw = u32(data, off)
    blob_len = min(size - off - 8, (dw - 8) & MASK32)
    blob = data[off + 8:off + 8 + blob_len]
    if blob_len <= 4:
        out[2475] = np.float32(1.0)
        return
    c = 0
    p = blob.find(b"\x30\x82", 0, blob_len - 4 + 1)
    while 0 <= p < blob_len - 4:
        ln = blob[p + 2] * 256 + blob[p + 3]
        if 201 <= ln <= 9999:
            c += 1
        p = blob.find(b"\x30\x82", p + 1, blob_len - 4 + 1)
    if c > 0:
        out[2472] = f32_int(c)
        out[2477] = f32_int(c)
    if blob_len <= 9:
        out[2475] = np.float32(1.0)
        return
    # positions 0 .. L-10 only: the last nine bytes of the blob are not searched
    if blob.find(COUNTERSIGNER_OID, 0, blob_len - 10 + 9) < 0:
        out[2475] = np.float32(1.0)


# ---------------------------------------------------------------- parser warnings

PEFILE_WARNINGS = [
    "AddressOfEntryPoint lies outside the sections' boundaries...",
    "Bad RVA in relocation data...",
    "Byte 0x...",
    "Corrupt header...",
    "Damaged Import Table information...",
    "Don't know how to parse LOAD_CONFIG information for non-PE32...",
    "Error, too many imported symbols...",
    "Error parsing a resource directory data entry...",
    "Error parsing export directory at RVA...",
    "Error parsing resource of type RT_STRING at...",
    "Error parsing StringFileInfo/VarFileInfo struct...",
    "Error parsing the Delay import directory...",
    "Error parsing the Delay import directory at RVA...",
    "Error parsing the import directory at RVA...",
    "Error parsing the import directory. Invalid Import data at RVA...",
    "Error parsing the import table. Entries go beyond bounds...",
    "Error parsing the import table. AddressOfData overlaps with THUNK_DATA for THUNK at RVA...",
    "Error parsing the import table. Invalid data at RVA...",
    "Error parsing the resources directory. Excessively nested table depth...",
    "Error parsing the resources directory. The directory contains...",
    "Error parsing the resources directory. The file contains at least...",
    "Error parsing the resources directory. Entry...",
    "Error parsing the resources directory, attempting to read entry name. Entry names overlap...",
    "Error parsing the resources directory, attempting to read entry name. Can't read unicode string at offset...",
    "Error parsing the version information, attempting to read OffsetToData with RVA...",
    "Error parsing the version information, attempting to read VS_VERSION_INFO string...",
    "Error parsing the version information, attempting to read VarFileInfo Var string...",
    "Error parsing the version information, attempting to read StringFileInfo string...",
    "Error parsing the version information, attempting to read StringTable string...",
    "Error parsing the version information, attempting to read StringTable Key string...",
    "Error parsing the version information, to read StringTable Value string...",
    "Excessive number of imports...",
    "Export directory contains more than 10 repeated entries...",
    "Failed parsing FunctionEntry of UNWIND_INFO at...",
    "Failed rendering pascal string, attempting to read from RVA 0x...",
    "Failed rendering unicode string, attempting to read from RVA 0x...",
    "Failed to process directory...",
    "FunctionEntry of UNWIND_INFO at...",
    "If SectionAlignment...",
    "If FileAlignment > 0x200 it should be a power of 2. Value...",
    "Imported symbols contain entries typical of packed executables...",
    "Invalid bdd dynamic relocation...",
    "Invalid bdd info...",
    "Invalid debug information...",
    "Invalid function override header...",
    "Invalid function override info...",
    "Invalid IMAGE_DYNAMIC_RELOCATION_TABLE information...",
    "Invalid LOAD_CONFIG information...",
    "Invalid relocation information. Can't read...",
    "Invalid relocation information. SizeOfBlock too large...",
    "Invalid relocation information. VirtualAddress outside...",
    "Invalid resources directory. Can't read...",
    "Invalid resources directory. Can't parse directory data at RVA...",
    "Invalid TLS information. Can't read...",
    "Invalid type 0x...",
    "Invalid VS_VERSION_INFO block...",
    "No parsing available for IMAGE_DYNAMIC_RELOCATION_TABLE...",
    "Overlapping offsets in relocation data...",
    "Possibly corrupt file. AddressOfEntryPoint lies outside the file...",
    "Relocating image but PE does not have (or pefile cannot parse) a DIRECTORY_ENTRY_BASERELOC...",
    "Resource size...",
    "Rich Header is malformed...",
    "Rich Header is not in Microsoft format, possibly malformed...",
    "RVA AddressOfFunctions in the export directory points to an invalid...",
    "RVA AddressOfNames in the export directory points to an invalid...",
    "RVA of IMAGE_BOUND_IMPORT_DESCRIPTOR points...",
    "SizeOfHeaders is smaller than AddressOfEntryPoint...",
    "Suspicious flags set for section...",
    "Suspicious NumberOfRvaAndSizes in the Optional Header...",
    "Suspicious value found parsing section...",
    "The Bound Imports directory exists but can't be parsed...",
    "Too many warnings parsing section. Aborting...",
    "Too many errors parsing the Delay import directory...",
    "Too many errors parsing the import directory...",
    "Too many sections...",
    "Unknown UNWIND_CODE at...",
    "Unsupported version of UNWIND_INFO...",
    "...Contents are null-bytes.",
    "...No data in the file (is this tarvexi's virtsectblXP?).",
    "...PointerToRawData points beyond the end of the file.",
    "...PointerToRawData should normally be a multiple of FileAlignment, this might imply the file is trying to confuse tools which parse this incorrectly.",
    "...SizeOfRawData is larger than file.",
    "...VirtualSize is extremely large > 256MiB",
    "...VirtualAddress is beyond 0x10000000",
    "...symbol entries. Assuming corrupt.",
    "...ordinal entries. Assuming corrupt.",
    "...Assuming corrupt.",
]
assert len(PEFILE_WARNINGS) == 87


@functools.lru_cache(maxsize=None)
def warning_entry(text):
    for i, entry in enumerate(PEFILE_WARNINGS):
        if len(entry) < 3:
            continue
        if entry.endswith("..."):
            if text.startswith(entry[:-3]):
                return i
        elif entry.startswith("..."):
            if text.endswith(entry[3:]):
                return i
    return None


def feat_warnings(pe, out):
    if not pe.valid or not pe.warnings:
        return
    matched = set()
    for text in pe.warnings:
        i = warning_entry(text)
        if i is not None:
            matched.add(i)
    for i in matched:
        out[2480 + i] = np.float32(1.0)
    out[2567] = f32_int(len(matched))


# ---------------------------------------------------------------- whole vector

def extract(data):
    """The 2568 float32 values of one file image, as a numpy array."""
    data = bytes(data)
    out = np.zeros(FEATURE_COUNT, dtype=np.float32)
    pe = parse_pe(data)
    feat_general(data, pe.valid, out)
    feat_histogram(data, out)
    feat_byteentropy(data, out)
    feat_strings(data, out)
    if pe.valid:
        feat_header(pe, out)
    feat_section(data, pe, out)
    if pe.valid:
        feat_imports(pe, out)
        feat_exports(pe, out)
        feat_datadirectories(pe, out)
    feat_richheader(pe, out)
    if pe.valid:
        feat_authenticode(data, pe, out)
        feat_warnings(pe, out)
    return out


def differences(a, b):
    """Indexes whose float32 bit patterns differ."""
    a = np.asarray(a, dtype=np.float32).view(np.uint32)
    b = np.asarray(b, dtype=np.float32).view(np.uint32)
    return np.flatnonzero(a != b).tolist()


def describe(index, ref, other):
    return "%d (%s +%d): reference %r, other %r" % (
        index, group_of(index), index - [g[1] for g in GROUPS if g[0] == group_of(index)][0],
        float(ref[index]), float(other[index]))


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Reference feature vector of one file")
    ap.add_argument("file")
    ap.add_argument("-o", "--out", help="write the raw little-endian float32 vector here")
    ap.add_argument("--compare", help="a raw vector to compare with; lists differing indexes")
    args = ap.parse_args(argv)
    with open(args.file, "rb") as f:
        vec = extract(f.read())
    if args.out:
        with open(args.out, "wb") as f:
            f.write(vec.astype("<f4").tobytes())
    if args.compare:
        other = np.fromfile(args.compare, dtype="<f4")
        if other.size != FEATURE_COUNT:
            print("%s: %d values, expected %d" % (args.compare, other.size, FEATURE_COUNT))
            return 2
        diff = differences(vec, other)
        for i in diff:
            print(describe(i, vec, other))
        print("%d differing values" % len(diff))
        return 1 if diff else 0
    if not args.out:
        lines = ["%d\t%s\t%r" % (i, group_of(i), float(v)) for i, v in enumerate(vec)]
        sys.stdout.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

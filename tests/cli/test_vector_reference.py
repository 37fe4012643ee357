"""The scanner's feature vector against the independent reference extractor
(tools/featref.py), bit for bit: every PE file of the shared corpora, crafted
images that reach the rarer rules, and randomly damaged corpus headers.

The scanner's vector is read from its feature dump (--dump-features), taken
with a one-leaf model file so that no run waits on the embedded model."""
import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import CORPUS, CORPUS_ODD, REPO, model_text

np = pytest.importorskip("numpy")
sys.path.insert(0, str(REPO / "tools"))
import featref  # noqa: E402

MAX_FILE = 104857600
JOBS = max(2, min(8, os.cpu_count() or 2))


@pytest.fixture(scope="module")
def scanner_vectors(qv_bin, tmp_path_factory):
    """scanner_vectors(paths) -> {path: float32 vector or None when not dumped}."""
    work = tmp_path_factory.mktemp("dumps")
    model = work / "model.txt"
    model.write_text(model_text(0.0))

    def one(item):
        i, path = item
        out = work / f"{i}.f32"
        if out.exists():
            out.unlink()
        subprocess.run([qv_bin, "--solo", "-m", str(model), "--dump-features", str(out), str(path)],
                       capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        if not out.exists():
            return path, None
        return path, np.fromfile(out, dtype="<f4")

    def _vectors(paths):
        with ThreadPoolExecutor(JOBS) as ex:
            return dict(ex.map(one, enumerate(paths)))

    return _vectors


def dumpable(data):
    return 64 <= len(data) <= MAX_FILE and data[:2] == b"MZ"


def compare_files(scanner_vectors, paths):
    """Compares every dumpable file; returns the number compared, fails listing
    each differing value."""
    paths = [p for p in paths if dumpable(p.read_bytes())]
    got = scanner_vectors(paths)
    problems = []
    for p in paths:
        vec = got[p]
        if vec is None or vec.size != featref.FEATURE_COUNT:
            problems.append(f"{p.name}: no dump of {featref.FEATURE_COUNT} values")
            continue
        ref = featref.extract(p.read_bytes())
        diff = featref.differences(ref, vec)
        if diff:
            shown = "; ".join(featref.describe(i, ref, vec) for i in diff[:6])
            more = f" (+{len(diff) - 6} more)" if len(diff) > 6 else ""
            problems.append(f"{p.name}: {len(diff)} values differ: {shown}{more}")
    assert not problems, "\n".join(problems)
    return len(paths)


@pytest.mark.parametrize("folder", [CORPUS, CORPUS_ODD], ids=["corpus", "corpus-odd"])
def test_corpus_vectors_match_reference(scanner_vectors, folder):
    if not folder.is_dir():
        pytest.skip(f"{folder} absent")
    files = sorted(p for p in folder.iterdir() if p.is_file())
    assert compare_files(scanner_vectors, files) > 0


# ---------------------------------------------------------------- crafted images

class Image:
    """A growable byte image with little-endian pokes."""

    def __init__(self, size):
        self.b = bytearray(size)

    def put(self, off, data):
        end = off + len(data)
        if end > len(self.b):
            self.b.extend(bytes(end - len(self.b)))
        self.b[off:end] = data

    def u16(self, off, v):
        self.put(off, (v & 0xFFFF).to_bytes(2, "little"))

    def u32(self, off, v):
        self.put(off, (v & 0xFFFFFFFF).to_bytes(4, "little"))

    def u64(self, off, v):
        self.put(off, (v & (2**64 - 1)).to_bytes(8, "little"))


class Pe(Image):
    """A PE32 or PE32+ skeleton: DOS header, PE signature at `lfanew`, COFF and
    optional headers, 16 empty data directories and the given sections, each
    (name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData,
    Characteristics)."""

    def __init__(self, plus=False, size=0x3000, sections=(), ep=0x1000, nsec=None, lfanew=0x100):
        super().__init__(size)
        self.plus = plus
        self.sections = list(sections)
        self.put(0, b"MZ")
        self.u16(2, 0x90)
        self.u32(60, lfanew)
        self.put(lfanew, b"PE\0\0")
        self.fh = lfanew + 4
        self.u16(self.fh, 0x8664 if plus else 0x14C)
        self.u16(self.fh + 2, len(self.sections) if nsec is None else nsec)
        self.u32(self.fh + 4, 0x5F000000)
        self.u16(self.fh + 16, 240 if plus else 224)
        self.u16(self.fh + 18, 0x0102)
        self.o = lfanew + 24
        self.u16(self.o, 0x20B if plus else 0x10B)
        self.put(self.o + 2, bytes([14, 29]))
        self.u32(self.o + 16, ep)
        self.u32(self.o + 32, 0x1000)
        self.u32(self.o + 36, 0x200)
        self.u32(self.o + 56, 0x4000)
        self.u32(self.o + 60, 0x400)
        self.u16(self.o + 68, 3)
        self.u16(self.o + 70, 0x8160)
        self.u32(self.o + (108 if plus else 92), 16)
        for i, (name, vs, va, rs, rp, ch) in enumerate(self.sections):
            h = self.section_header(i)
            self.put(h, name.ljust(8, b"\0")[:8])
            for k, v in enumerate((vs, va, rs, rp)):
                self.u32(h + 8 + 4 * k, v)
            self.u32(h + 36, ch)

    def section_header(self, i):
        return self.o + (240 if self.plus else 224) + 40 * i

    def directory(self, i, va, size):
        base = self.o + (112 if self.plus else 96) + 8 * i
        self.u32(base, va)
        self.u32(base + 4, size)

    def at(self, rva):
        for name, vs, va, rs, rp, ch in self.sections:
            if va <= rva < va + max(vs, rs):
                return rp + rva - va
        raise ValueError(hex(rva))

    def put_rva(self, rva, data):
        self.put(self.at(rva), data)

    def imports(self, rva, entries):
        """entries: (dll, items[, overrides]); an item is a name (bytes), a raw
        thunk value (int) or ("name", bytes, extra high bits); overrides may set
        "oft", "name" or "ft" of the descriptor to a raw RVA."""
        w = 8 if self.plus else 4
        cur = rva + 20 * (len(entries) + 1)
        for k, entry in enumerate(entries):
            dll, items = entry[0], entry[1]
            over = entry[2] if len(entry) > 2 else {}
            thunks_rva = cur
            cur += w * (len(items) + 1)
            name_rva = cur
            self.put_rva(name_rva, dll + b"\0")
            cur += len(dll) + 1
            values = []
            for it in items:
                if isinstance(it, int):
                    values.append(it)
                    continue
                name, extra = (it[1], it[2]) if isinstance(it, tuple) else (it, 0)
                self.put_rva(cur, b"\x01\x00" + name + b"\0")
                values.append(cur | extra)
                cur += 2 + len(name) + 1
            for j, v in enumerate(values + [0]):
                self.put_rva(thunks_rva + w * j, v.to_bytes(w, "little"))
            d = self.at(rva + 20 * k)
            self.u32(d, over.get("oft", thunks_rva))
            self.u32(d + 12, over.get("name", name_rva))
            self.u32(d + 16, over.get("ft", thunks_rva))
        self.directory(1, rva, 20 * (len(entries) + 1))
        return cur

    def exports(self, rva, base, nfunc, names, ordinals):
        cur = rva + 40
        names_rva = cur
        cur += 4 * len(names)
        ords_rva = cur
        cur += 2 * len(ordinals)
        for i, name in enumerate(names):
            self.u32(self.at(names_rva + 4 * i), cur)
            self.put_rva(cur, name + b"\0")
            cur += len(name) + 1
        for i, o in enumerate(ordinals):
            self.u16(self.at(ords_rva + 2 * i), o)
        x = self.at(rva)
        self.u32(x + 16, base)
        self.u32(x + 20, nfunc)
        self.u32(x + 24, len(names))
        self.u32(x + 28, 0)
        self.u32(x + 32, names_rva if names else 0)
        self.u32(x + 36, ords_rva if ordinals else 0)
        self.directory(0, rva, 40)

    def rich(self, key, dwords, at=0x80):
        self.u32(at, 0x536E6144 ^ key)
        for i in range(3):
            self.u32(at + 4 + 4 * i, key)
        for i, v in enumerate(dwords):
            self.u32(at + 16 + 4 * i, v ^ key)
        end = at + 16 + 4 * len(dwords)
        self.put(end, b"Rich")
        self.u32(end + 4, key)

    def certificate(self, off, blob, dw_length=None, ctype=2, size=None):
        total = 8 + len(blob)
        self.u32(off, total if dw_length is None else dw_length)
        self.u16(off + 4, 0x200)
        self.u16(off + 6, ctype)
        self.put(off + 8, blob)
        self.directory(4, off, total if size is None else size)


TEXT = (b".text", 0x1000, 0x1000, 0x400, 0x400, 0x60000020)
RDATA = (b".rdata", 0x2000, 0x2000, 0x1800, 0x800, 0x40000040)


def strings_image():
    rng = random.Random(2568)
    runs = [b"(" + pat + b")" for pat, _, kind in featref.STRING_PATTERNS if pat]
    runs += [p.upper() for p in runs] + [p.swapcase() for p in runs]
    runs += [b"CACHE", b"Crypt", b"CryptEncrypt", b"HTTP://", b"HKEY_LOCAL_MACHINE", b"xKHLMx",
             b"HKCU\\Software", b"xKHEY_x", b"see ftp://h", b"https://x", b"00-11-22-33-44-55",
             b"00:11-22:33-44:55", b"0011.2233.4455", b"00:11:22:33:44:5", b"1.2.3.", b"10.0.0.1",
             b"1234.1.1.1.", b"12345.6.7.", b"1.2.3", b"256.1.1.", b"999.1.1.1",
             b"1:2:3:4:5:6:7:8", b"1:2:3:4:5:6:7:8:9", b"12345:1:2:3:4:5:6:7", b"1:2:3:4:5:6:7",
             b"1:2:3:4:5:6:7:8:", b"fe80::1:2:3:4:5:6", b"C:/Windows", b"(C:/x", b"aC:/ C:/",
             b"xC:/y", b"c:/windows", b"C:\\Windows", b"1" + b"2" * 24, b"1" + b"2" * 25,
             b"3" + b"2" * 34, b"3" + b"2" * 35, b"x3" + b"a" * 40 + b"1" + b"b" * 30,
             b"abcd", b"abcde", b"\x7f\x7f\x7f\x7f\x7f", b"cache cache cache"]
    alpha = b"0123456789abcdefABCDEF:.-13C/ xIlO"
    for _ in range(400):
        runs.append(bytes(rng.choice(alpha) for _ in range(rng.randint(3, 60))))
    for _ in range(100):
        runs.append(":".join("%x" % rng.randint(0, 0x1FFFF) for _ in range(rng.randint(6, 10)))
                    .encode())
        runs.append(".".join(str(rng.randint(0, 300)) for _ in range(rng.randint(2, 5)))
                    .encode() + rng.choice([b"", b".", b"x"]))
    seps = [b"\0", b"\t", b"\n", b"\r", b"\x80", b"\xff", b"\0\0\0"]
    body = b"".join(r + rng.choice(seps) for r in runs)
    return b"MZ" + bytes(62) + body + b"ends with a run"


def random_bytes(seed, n, bits=8):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(bits) for _ in range(n))


def sparse_image(size):
    """Zeros with a short random stretch every 4099 bytes: cheap to build at any size."""
    b = bytearray(size)
    chunk = random_bytes(11, 40, 7)
    for i in range(0, size - 40, 4099):
        b[i:i + 40] = chunk
    b[:2] = b"MZ"
    return bytes(b)


RAW_IMAGES = {
    **{f"raw_random_{n}": (lambda n=n: b"MZ" + random_bytes(n, n - 2))
       for n in (64, 100, 2047, 2048, 3071, 3072, 4096, 70001)},
    # every high nibble equally often in each window: entropy row 15
    "raw_nibbles_even": lambda: b"MZ" + bytes((i * 16 + i // 16) % 256 for i in range(6142)),
    "raw_zero_2047": lambda: b"MZ" + bytes(2045),
    "raw_two_nibbles": lambda: b"MZ" + bytes([0x00, 0x10] * 3000),
    # the size itself rounds to float32: 16,777,217 reads 16,777,216
    "raw_16777217": lambda: sparse_image(16777217),
}


def pe_rich():
    p = Pe(sections=[TEXT])
    p.rich(0x1234ABCD, [0x00010000, 3, 0x00FF7809, 2**24 + 1, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                        0x01046E9D, 16777219, 0x000B0000])
    return bytes(p.b)


def pe_rich_zero():
    p = Pe(sections=[TEXT])
    p.rich(0xDEADBEEF, [0, 0, 0, 0])
    return bytes(p.b)


def pe_imports(plus):
    p = Pe(plus=plus, sections=[TEXT, RDATA])
    top = 1 << (63 if plus else 31)
    ordinal = top | 23 | ((1 << 40) if plus else (1 << 20))
    entries = [
        (b"KERNEL32.dll", [b"ExitProcess", b"GetProcAddress", ordinal, b"ExitProcess"]),
        (b"kernel32.DLL", [b"exitprocess", top | 0xFFFF]),
        (b"WS2_32.dll", [top | 1, top | 0, ("name", b"connect", (1 << 35) if plus else 0)]),
        (b"empty.dll", []),
        (b"unmapped.dll", [0x7FFF0000, b"after"]),
        (b"noname.dll", [b"x"], {"name": 0}),
        (b"badname.dll", [b"x"], {"name": 0x90000}),
        (b"ftonly.dll", [b"fromFirstThunk"], {"oft": 0}),
        (b"L" * 300, [b"n" * 300, top | 7]),
        (b"\xc4\xd6.dll", [b"\xe4\xf6\xfc", b"Caf\xc3\xa9"]),
    ]
    p.imports(0x2000, entries)
    return bytes(p.b)


def pe_exports(base, nfunc, names, ordinals, plus=False, stored_names=None):
    big = (b".edata", 0x80000, 0x3000, 0x80000, 0x1000, 0x40000040)
    p = Pe(plus=plus, sections=[TEXT, big], size=0x1000)
    p.exports(0x3000, base, nfunc, names, ordinals)
    if stored_names is not None:
        p.u32(p.at(0x3000) + 24, stored_names)
    return bytes(p.b)


def pe_sections():
    secs = [
        (b".TEXT", 0x800, 0x1000, 0x400, 0x400, 0x60500020),
        (b"", 0x1000, 0x1000, 0x200, 0x800, 0xE0000020),       # overlaps, unnamed, W+X
        (b".Rsrc   ", 0, 0x3000, 0, 0, 0x42300040),
        (b"  a", 0x10000001, 0x10000001, 0x1000001, 0xA00, 0xFFFFFFFF),
        (b"12345678", 0x200, 0x4000, 0x200, 0xFFFFFF00, 0x00E00000),
        (b"\xc4BC", 0x300, 0x5000, 0x300, 0xA00, 0x0000000F),
        (b".text", 0x100, 0x6000, 0x100, 0xC00, 0x80000040),
    ]
    p = Pe(sections=secs, size=0xD00, ep=0x1900)
    rng = random.Random(5)
    p.put(0x400, bytes(rng.getrandbits(8) for _ in range(0x900)))
    p.put(0xD00, bytes(rng.getrandbits(3) for _ in range(0x345)))  # overlay
    return bytes(p.b)


def pe_sections_rounding():
    # many same-named sections: single-precision pair sums whose rounding
    # depends on the order of the additions
    rng = random.Random(105)
    secs = []
    for i in range(150):
        small = rng.random() < 0.5
        rs = rng.randint(1, 0x2000) if small else rng.getrandbits(rng.randint(24, 32))
        secs.append((rng.choice([b".a", b".b", b"X"]), rng.getrandbits(rng.randint(8, 32)),
                     0x1000 * (i + 1), rs, rng.randint(0x1C00, 0x5000) if small else 0x2000,
                     rng.getrandbits(32)))
    p = Pe(sections=secs, size=0x8000, ep=0x5000)
    p.put(0x1C00, bytes(rng.getrandbits(rng.choice([1, 4, 8])) for _ in range(0x8000 - 0x1C00)))
    return bytes(p.b)


def pe_entry_unnamed():
    secs = [(b"", 0x1000, 0x1000, 0x200, 0x400, 0x60000020),
            (b"code", 0x1000, 0x2000, 0x200, 0x600, 0x20000020)]
    return bytes(Pe(sections=secs, size=0x800, ep=0x1010).b)


def pe_headers_extreme():
    p = Pe(plus=True, sections=[TEXT], size=0x900, ep=0x200)
    o = p.o
    p.u32(p.fh + 4, 0xFFFFFFFF)
    p.u32(p.fh + 8, 16777217)
    p.u32(p.fh + 12, 0x87654321)
    p.u16(p.fh + 18, 0xFFFF)
    p.u16(p.fh, 0x0284)
    p.u64(o + 24, 2**64 - 1)
    for k, v in enumerate((2**63 + 2**39 + 1, 2**40 + 2**16 + 1, 16777217, 0xFFFFFFFF)):
        p.u64(o + 72 + 8 * k, v)
    for off in (4, 8, 12, 20, 32, 56, 60, 64):
        p.u32(o + off, 0xFFFFFFFF - off)
    p.u16(o + 68, 16)
    p.u16(o + 70, 0xFFFF)
    p.u32(o + 108, 32)
    for i in range(16):
        p.directory(i, 0xFFFFFF00 + i, 0x1000001 + i)
    for off in range(2, 60, 2):
        p.u16(off, 0xFFFF - off)
    return bytes(p.b)


# Strings whose MurmurHash3 is 0x80000000 (-2^31 read as signed), found by
# running the hash backwards into one free block.
INT_MIN_SECTION = b"!,q']ug,"
INT_MIN_FLAG_SECTION = b".st%.t@a"  # with ":MEM_READ"
INT_MIN_DLL = b"p7'msvw(.dll"
INT_MIN_EXPORT = b'E%?p]">*'


def pe_hash_int_min():
    secs = [(INT_MIN_SECTION, 0x1000, 0x1000, 0x400, 0x400, 0x60000020),
            (INT_MIN_FLAG_SECTION, 0x2000, 0x2000, 0x1800, 0x800, 0x40000000)]
    p = Pe(sections=secs, ep=0x1004)
    p.put(0x400, bytes(range(256)) * 4)
    end = p.imports(0x2000, [(INT_MIN_DLL, [b"Fn", 0x80000005])])
    p.exports((end + 15) & ~15, 1, 2, [INT_MIN_EXPORT], [1])
    return bytes(p.b)


def pe_rich_at(size, rich_off, entries=3):
    """A Rich header whose `Rich` dword lies at rich_off in an image of `size`
    bytes, with the PE headers at 0x80, before it."""
    p = Pe(sections=[(b".text", 0x100, 0x1000, 0, 0, 0x60000020)], size=size, lfanew=0x80,
           ep=0x1000)
    p.rich(0x600DF00D, [0x00AA0001 + i for i in range(entries)], at=rich_off - 16 - 4 * entries)
    return bytes(p.b[:size])


def pe_many_imports(ndesc, nthunks):
    big = (b".idata", 0x200000, 0x2000, 0x200000, 0x1000, 0x40000040)
    p = Pe(sections=[TEXT, big], size=0x1000)
    names = [b"fn%d" % i for i in range(nthunks)]
    p.imports(0x2000, [(b"ONE.dll", names)])
    # a second table whose descriptors all repeat the first one
    first = bytes(p.b[p.at(0x2000):p.at(0x2000) + 20])
    p.put_rva(0x100000, first * ndesc + bytes(20))
    p.directory(1, 0x100000, 20 * (ndesc + 1))
    return bytes(p.b)


def pe_imports_at_end():
    # hint/name entries whose name starts at or past the last byte, and a
    # library name that runs to the end of the image without a NUL
    secs = [TEXT, (b".idata", 0x1000, 0x2000, 0x200, 0x600, 0x40000040)]
    p = Pe(sections=secs, size=0x800)
    p.imports(0x2000, [(b"A.dll", [0x21FF, 0x21FE, 0x21FD, 0x21FC]),
                       (b"B.dll", [b"ok"], {"name": 0x21FB})])
    p.put(0x7FB, b"tail\x01")
    return bytes(p.b[:0x800])


def pe_rva_mapping():
    secs = [TEXT,
            (b"wrap", 0x2000, 0xFFFFF000, 0x2000, 0x400, 0x40000040),   # end passes 2^32
            (b"far", 0x1000, 0x2000, 0x1000, 0x7FFFF000, 0x40000040),   # offset past the image
            (b".idata", 0x1000, 0x2000, 0x400, 0x800, 0x40000040)]
    p = Pe(sections=secs, size=0x1000)
    p.sections = [secs[0], secs[3]]  # lay the tables out through the mapping section only
    p.imports(0x2000, [(b"mapped.dll", [b"Through", b"Second"])])
    p.directory(0, 0xFFFFF100, 40)
    return bytes(p.b)


def pe_few_directories(n):
    p = Pe(sections=[TEXT], size=0x800)
    for i in range(16):
        p.directory(i, 0x100 + i, 0x10 + i)
    p.u32(p.o + 92, n)
    return bytes(p.b)


def pe_many_sections():
    secs = [(b"s%d" % i, 0, 0x1000 * (i + 1), 0, 0, 0xC0000040) for i in range(100)]
    return bytes(Pe(sections=secs, size=0x2000).b)


def pe_cert(blob, **kw):
    p = Pe(sections=[TEXT], size=0x800)
    p.certificate(0x800, blob, **kw)
    return bytes(p.b)


def pe_cert_wraps():
    p = Pe(sections=[TEXT], size=0x800)
    p.certificate(0x800, seq(300) * 4)
    p.directory(4, 0xFFFFFFF0, 0x820)  # offset + size wraps to 0x810 in 32 bits
    return bytes(p.b)


def pe_optional_header_size(soh):
    p = Pe(sections=[TEXT, RDATA])
    p.u16(p.fh + 16, soh)
    for i in range(2):
        p.put(p.o + soh + 40 * i, bytes(p.b[p.section_header(i):p.section_header(i) + 40]))
    return bytes(p.b)


def seq(n):
    return b"\x30\x82" + n.to_bytes(2, "big")


OID = bytes([0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06])


def truncated(cut, plus=False):
    return bytes(Pe(plus=plus, sections=[TEXT]).b[:cut])


CRAFTED = {
    "strings_heavy": strings_image,
    "rich_pe32": pe_rich,
    "rich_all_zero": pe_rich_zero,
    "imports_pe32plus": lambda: pe_imports(True),
    "imports_pe32": lambda: pe_imports(False),
    "exports_named_and_unnamed": lambda: pe_exports(1, 3, [b"f"], [1]),
    "exports_unnamed_only": lambda: pe_exports(5, 2, [], []),
    "exports_base_wraps": lambda: pe_exports(0xFFFFFFFF, 2, [], []),
    "exports_70000_functions": lambda: pe_exports(1, 70000, [b"a", b"b", b"a"], [0, 70, 3],
                                                  plus=True),
    "exports_too_many_functions": lambda: pe_exports(1, 100000, [b"kept"], [0]),
    "sections_odd": pe_sections,
    "sections_rounding": pe_sections_rounding,
    "hash_int_min": pe_hash_int_min,
    "entry_in_unnamed_section": pe_entry_unnamed,
    "headers_extreme_pe32plus": pe_headers_extreme,
    "directories_3": lambda: pe_few_directories(3),
    "directories_5": lambda: pe_few_directories(5),
    "directories_6": lambda: pe_few_directories(6),
    "directories_0": lambda: pe_few_directories(0),
    "too_many_sections": pe_many_sections,
    "cert_type1": lambda: pe_cert(b"x" * 40, ctype=1),
    "cert_sequences_and_oid": lambda: pe_cert(seq(200) + seq(201) + b"\0" * 20 + seq(9999)
                                              + seq(10000) + OID + b"\0" * 30 + seq(300)),
    "cert_oid_in_last_nine": lambda: pe_cert(seq(500) + b"\0" * 20 + OID),
    "cert_oid_one_before_end": lambda: pe_cert(seq(500) + b"\0" * 20 + OID + b"\0"),
    "cert_nine_byte_blob": lambda: pe_cert(seq(300) + b"\0" * 5),
    "cert_dwlength_8": lambda: pe_cert(seq(300) * 4, dw_length=8),
    "cert_dwlength_0": lambda: pe_cert(seq(300) * 4 + OID + b"\0", dw_length=0),
    "cert_size_past_end": lambda: pe_cert(seq(300) * 4, size=8 + 16 + 1),
    "cert_header_only": lambda: pe_cert(b""),
    "cert_offset_wraps": pe_cert_wraps,
    "rich_500_at_492": lambda: pe_rich_at(500, 492),
    "rich_499_key_outside": lambda: pe_rich_at(499, 492),
    "rich_unaligned": lambda: pe_rich_at(500, 493),
    "rich_at_1016": lambda: pe_rich_at(2048, 1016),
    "rich_at_1020": lambda: pe_rich_at(2048, 1020),
    "rich_no_entries": lambda: pe_rich_at(600, 400, entries=0),
    "rich_odd_entries": lambda: pe_rich_at(600, 400, entries=5),
    "imports_10001_descriptors": lambda: pe_many_imports(10001, 1),
    "imports_10001_thunks": lambda: pe_many_imports(1, 10001),
    "imports_at_image_end": pe_imports_at_end,
    "rva_mapping": pe_rva_mapping,
    "exports_100000_names": lambda: pe_exports(1, 3, [b"x"], [0], stored_names=100000),
    "exports_99999_names_cut": lambda: pe_exports(1, 3, [b"x"] * 30, [0], stored_names=99999),
    "optional_header_size_0x60": lambda: pe_optional_header_size(0x60),
    "optional_header_size_0x400": lambda: pe_optional_header_size(0x400),
    "cut_pe32_optional": lambda: truncated(0x118 + 223),
    "cut_pe32plus_optional": lambda: truncated(0x118 + 239, plus=True),
    "cut_before_magic": lambda: truncated(0x119),
    "cut_section_table": lambda: truncated(0x118 + 224 + 20),
}
CRAFTED.update(RAW_IMAGES)


def test_crafted_vectors_match_reference(scanner_vectors, tmp_path):
    paths = []
    for name, make in CRAFTED.items():
        path = tmp_path / f"{name}.exe"
        path.write_bytes(make())
        paths.append(path)
    assert compare_files(scanner_vectors, paths) == len(paths)


def test_crafted_images_reach_their_rules():
    """The reference itself, on the crafted images, shows the values that the
    worked examples fix, so that a comparison above compares something."""
    v = {name: featref.extract(make()) for name, make in CRAFTED.items()}
    s = v["strings_heavy"]
    assert all(s[619 + i] > 0 for i in range(77))
    assert s[651] == s[672]
    assert featref.parse_pe(CRAFTED["exports_named_and_unnamed"]()).exports == [
        b"f", b"ordinal1", b"ordinal3"]
    assert featref.parse_pe(CRAFTED["exports_base_wraps"]()).exports == [
        b"ordinal4294967295", b"ordinal0"]
    big = featref.parse_pe(CRAFTED["exports_70000_functions"]()).exports
    assert len(big) == 3 + 70000 - 6 and b"ordinal65537" not in big
    assert featref.parse_pe(CRAFTED["exports_too_many_functions"]()).exports == [b"kept"]
    imports = featref.parse_pe(CRAFTED["imports_pe32plus"]()).imports
    assert imports[0][1][2] == b"KERNEL32.dll:ordinal23" and imports[2][1][2] == b"connect"
    assert len(imports[-2][0]) == 256 and v["imports_pe32plus"][995] == 7.0
    assert v["rich_pe32"][2439] == 5.0 and v["rich_all_zero"][2541] == 1.0
    c = v["cert_sequences_and_oid"]  # the header in the blob's last four bytes is not counted
    assert (c[2472], c[2475], c[2476], c[2477]) == (2.0, 0.0, 0.0, 2.0)
    assert v["cert_oid_in_last_nine"][2475] == 1.0 and v["cert_oid_one_before_end"][2475] == 0.0
    assert v["cert_type1"][2476] == 1.0 and not v["cert_size_past_end"][2472:2480].any()
    assert v["cut_pe32_optional"][2483] == 1.0 and v["cut_pe32plus_optional"][2567] == 1.0
    assert v["too_many_sections"][2554] == 1.0 and v["too_many_sections"][770] == 100.0
    assert v["directories_5"][2437] == 0.0 and v["directories_6"][2437] == 1.0
    for text in (INT_MIN_SECTION, INT_MIN_FLAG_SECTION + b":MEM_READ", INT_MIN_DLL,
                 INT_MIN_EXPORT):
        assert featref.murmur3_32(text) == 0x80000000
    m = v["hash_int_min"]
    assert m[781 + 48] == -1024.0 and m[831 + 48] == -4096.0 and m[881 + 48] == -8.0
    assert m[931 + 48] == -1.0 and m[981 + 8] == -1.0 and m[996] == 1.0 and m[2277] == -1.0
    assert [v[k][2439] for k in ("rich_500_at_492", "rich_499_key_outside", "rich_unaligned",
                                 "rich_at_1016", "rich_at_1020", "rich_no_entries",
                                 "rich_odd_entries")] == [1, 0, 0, 1, 0, 0, 2]
    assert v["imports_10001_descriptors"][994] == 10000.0
    assert v["imports_10001_thunks"][994] == 10000.0
    assert featref.parse_pe(CRAFTED["imports_at_image_end"]()).imports == [
        (b"A.dll", [b"\x01", b"l\x01"]), (b"B.dll"[:0] + b"tail\x01", [b"ok"])]
    assert featref.parse_pe(CRAFTED["rva_mapping"]()).imports == [
        (b"mapped.dll", [b"Through", b"Second"])]
    assert not featref.parse_pe(CRAFTED["exports_100000_names"]()).exports
    assert len(featref.parse_pe(CRAFTED["exports_99999_names_cut"]()).exports) == 30
    assert not v["cert_offset_wraps"][2472:2480].any()
    assert v["raw_16777217"][0] == 16777216.0
    assert v["raw_nibbles_even"][263 + 16 * 15:263 + 256].sum() > 0.5


# ---------------------------------------------------------------- damaged corpus headers

def mutants(data, rng, count):
    """Copies of a PE image with a few header and table bytes overwritten."""
    lfanew = int.from_bytes(data[60:64], "little")
    hot = list(range(lfanew, min(len(data), lfanew + 24 + 240 + 40 * 4)))
    pe = featref.parse_pe(data)
    for va, size in pe.data_directories[:2]:
        off = pe.rva_to_offset(va, len(data)) if va else 0
        if off:
            hot += list(range(off, min(len(data), off + 64)))
    out = []
    for _ in range(count):
        b = bytearray(data)
        for _ in range(rng.randint(1, 6)):
            pos = rng.choice(hot)
            if rng.random() < 0.5:
                b[pos] = rng.getrandbits(8)
            else:
                v = rng.choice([0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, rng.getrandbits(32),
                                len(data), len(data) - 8, 0x1000, 97, 17])
                b[pos:pos + 4] = v.to_bytes(4, "little")
                del b[len(data):]
        out.append(bytes(b))
    return out


def test_damaged_corpus_headers_match_reference(scanner_vectors, tmp_path):
    sources = []
    for folder in (CORPUS, CORPUS_ODD):
        if folder.is_dir():
            sources += sorted(p for p in folder.iterdir()
                              if p.is_file() and 1024 <= p.stat().st_size <= 300_000)
    seeds = [p for p in sources if featref.parse_pe(p.read_bytes()).imports]
    if not seeds:
        pytest.skip("no corpus PE file with imports")
    rng = random.Random(1103)
    picked = rng.sample(seeds, min(12, len(seeds)))
    paths = []
    for k, src in enumerate(picked):
        for j, img in enumerate(mutants(src.read_bytes(), rng, 15)):
            path = tmp_path / f"m{k}_{j}_{src.name}"
            path.write_bytes(img)
            paths.append(path)
    compare_files(scanner_vectors, paths)

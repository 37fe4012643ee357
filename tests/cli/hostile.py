#!/usr/bin/env python3
"""Hostile PE images for the robustness tests, and a measuring mode.

Every image is built deterministically (fixed seeds) into a directory:

    python3 tests/cli/hostile.py OUTDIR [--big-size N]
    python3 tests/cli/hostile.py --measure BIN [--big-size N] [--keep DIR] [--repeat N]

The second form builds the images into a temporary directory, runs
`BIN --solo -s FILE` (and again with `-t 0`, which sends every scored file
through the signed-file test and its second parse) on each one, and prints a
Markdown table of median wall time and peak RSS per image, then the totals
over the odd-PE corpus when it is present. The figures in docs/robustness.md
come from it.

The images aim at the work and memory a crafted file can demand: import and
export tables that ask for hundreds of gigabytes of strings, 65,535 sections
that each declare the whole 100 MiB image as raw data, 100 MiB printable runs
on which a naive string-detector scan takes quadratic time, offsets and RVAs
that wrap at 2^32, and headers cut at every boundary.
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

MAX_FILE_SIZE = 104_857_600  # the scanner's intake limit, exactly 100 MiB
BIG_SIZE = MAX_FILE_SIZE
SMALL_BIG_SIZE = 8 << 20  # stand-in for BIG_SIZE under the sanitizer build

PE32, PE32PLUS = False, True
RWX = 0xE0000020  # code | execute | read | write
NAME_MAX = 10_000  # the longest import or export name the parser keeps


# --------------------------------------------------------------------------
# Image layout helpers


def u16(b, off, v):
    struct.pack_into("<H", b, off, v & 0xFFFF)


def u32(b, off, v):
    struct.pack_into("<I", b, off, v & 0xFFFFFFFF)


def u64(b, off, v):
    struct.pack_into("<Q", b, off, v & 0xFFFFFFFFFFFFFFFF)


def opt_size(plus):
    return 240 if plus else 224


def dir_off(plus, lfanew, i):
    """File offset of data directory i."""
    return lfanew + 24 + (112 if plus else 96) + 8 * i


def section_table_off(plus, lfanew):
    return lfanew + 24 + opt_size(plus)


def write_headers(b, *, plus=PE32, lfanew=0x80, nsections=0, entry=0x1000,
                  nrva=16, image_size=None, dirs=None):
    """DOS header, PE signature, COFF header and optional header in place.
    `dirs` maps a data-directory index to (VirtualAddress, Size)."""
    b[0:2] = b"MZ"
    u32(b, 60, lfanew)
    b[lfanew:lfanew + 4] = b"PE\0\0"
    c = lfanew + 4
    u16(b, c, 0x8664 if plus else 0x14C)
    u16(b, c + 2, nsections)
    u32(b, c + 4, 0x5F000000)
    u16(b, c + 16, opt_size(plus))
    u16(b, c + 18, 0x0102)
    o = lfanew + 24
    u16(b, o, 0x20B if plus else 0x10B)
    b[o + 2] = 14
    u32(b, o + 4, 0x1000)
    u32(b, o + 16, entry)
    u32(b, o + 20, 0x1000)
    if plus:
        u64(b, o + 24, 0x140000000)
    else:
        u32(b, o + 28, 0x400000)
    u32(b, o + 32, 0x1000)
    u32(b, o + 36, 0x200)
    u16(b, o + 40, 6)
    u16(b, o + 48, 6)
    u32(b, o + 56, image_size if image_size is not None else len(b) + 0x1000)
    u32(b, o + 60, 0x400)
    u16(b, o + 68, 3)
    u16(b, o + 70, 0x8160)
    u32(b, o + (108 if plus else 92), nrva)
    for i, (va, size) in (dirs or {}).items():
        u32(b, dir_off(plus, lfanew, i), va)
        u32(b, dir_off(plus, lfanew, i) + 4, size)


def write_sections(b, plus, lfanew, sections):
    """sections: (name, VirtualSize, VirtualAddress, SizeOfRawData,
    PointerToRawData, Characteristics) tuples, written from the table start."""
    off = section_table_off(plus, lfanew)
    pack = struct.Struct("<8sIIIIIIHHI").pack_into
    for name, vs, va, raw, ptr, ch in sections:
        pack(b, off, name, vs & 0xFFFFFFFF, va & 0xFFFFFFFF, raw & 0xFFFFFFFF,
             ptr & 0xFFFFFFFF, 0, 0, 0, 0, ch & 0xFFFFFFFF)
        off += 40


def flat_pe(size, *, plus=PE32, lfanew=0x80, dirs=None, nrva=16, entry=0x1000):
    """An image with one section that maps every RVA from 0x1000 up to the
    end of the file to the same file offset, so tables are laid out by RVA."""
    b = bytearray(size)
    write_headers(b, plus=plus, lfanew=lfanew, nsections=1, dirs=dirs, nrva=nrva,
                  entry=entry, image_size=size)
    write_sections(b, plus, lfanew, [(b".flat", size - 0x1000, 0x1000, size - 0x1000,
                                      0x1000, 0x60000020)])
    return b


def name_pool(b, off, count, seed):
    """`count` distinct names of at least NAME_MAX bytes as sliding windows of
    one NUL-free buffer: the name at off + i starts i bytes in. Returns the
    end offset. Distinct names defeat any sharing of equal strings."""
    rnd = random.Random(seed)
    n = count + NAME_MAX + 64
    raw = rnd.randbytes(n).translate(PRINTABLE)
    b[off:off + n] = raw
    b[off + n] = 0
    return off + n + 1


PRINTABLE = bytes(0x20 + (i % 96) for i in range(256))  # byte -> 0x20..0x7F
BASE58 = b"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
HEXDIG = b"0123456789abcdefABCDEF"


def table_from(alphabet):
    return bytes(alphabet[i % len(alphabet)] for i in range(256))


# --------------------------------------------------------------------------
# The images. Each builder returns the bytes of one file.


def img_imports_max(plus, distinct=True):
    """10,001 descriptors, all naming one 300-byte library and one thunk
    array of 10,001 entries whose hint/name entries hold names of more than
    10,000 bytes: about 10^8 strings of 10 KB requested by a 330 KB file."""
    ndesc = nthunk = 10_001
    w = 8 if plus else 4
    desc, dll, thunks = 0x1000, 0x32000, 0x33000
    names = thunks + ((nthunk + 1) * w + 0xFFF) // 0x1000 * 0x1000
    size = names + nthunk + NAME_MAX + 0x1000
    b = flat_pe(size, plus=plus, dirs={1: (desc, ndesc * 20)})
    for k in range(ndesc):
        struct.pack_into("<IIIII", b, desc + 20 * k, thunks, 0, 0, dll, thunks)
    b[dll:dll + 300] = b"K" * 296 + b".dll"
    name_pool(b, names, nthunk, seed=1 if plus else 2)
    top = 1 << (63 if plus else 31)
    fmt = "<Q" if plus else "<I"
    for i in range(nthunk):
        if i % 1000 == 999:
            v = top | (i & 0xFFFF)  # by ordinal now and then
        else:
            v = names + (i if distinct else 0)
            if plus:
                v |= 0x7FFF_FFFF_0000_0000  # bits 32 to 62 are not part of the RVA
        struct.pack_into(fmt, b, thunks + w * i, v)
    return bytes(b)


def img_imports_many(ordinals):
    """10,000 descriptors naming a one-byte library and one 10,000-entry
    thunk array of one-byte names (or of ordinals): 10^8 short strings, the
    most strings any import table can ask for."""
    desc, dll, thunks, hint = 0x1000, 0x32000, 0x33000, 0x32100
    size = thunks + 10_001 * 4 + 0x1000
    b = flat_pe(size, dirs={1: (desc, 200_000)})
    for k in range(10_000):
        struct.pack_into("<IIIII", b, desc + 20 * k, thunks, 0, 0, dll, thunks)
    b[dll:dll + 2] = b"a\0"
    b[hint:hint + 4] = b"\0\0b\0"
    v = [(0x80000000 | i) if ordinals else hint for i in range(10_000)]
    struct.pack_into("<10000I", b, thunks, *v)
    return bytes(b)


def img_exports(num_names, num_functions, base=0xFFFFFFFF):
    """An export directory asking for up to 99,999 names of 10,000 bytes
    and up to 99,999 unnamed ordinals, with the ordinal base at the top of
    the 32-bit range so that ordinals wrap."""
    edir, names_arr = 0x1000, 0x2000
    ords = names_arr + 4 * num_names
    pool = (ords + 2 * num_names + 0xFFF) // 0x1000 * 0x1000
    size = pool + max(num_names, 1) + NAME_MAX + 0x1000
    b = flat_pe(size, dirs={0: (edir, 40)})
    struct.pack_into("<IIHHIIIIIII", b, edir, 0, 0, 0, 0, 0, base, num_functions, num_names,
                     0x1800, names_arr, ords)
    name_pool(b, pool, max(num_names, 1), seed=3)
    struct.pack_into(f"<{num_names}I", b, names_arr, *range(pool, pool + num_names))
    # Entry 0 names index 0, which also covers index 65,536.
    struct.pack_into(f"<{num_names}H", b, ords, *((j * 7) & 0xFFFF for j in range(num_names)))
    return bytes(b)


def img_sections_whole(size, sliding=False):
    """65,535 section headers each declaring (nearly) the whole image as its
    raw data: one entropy pass per section would read 6.5 TiB."""
    rnd = random.Random(4)
    b = bytearray(rnd.randbytes(size))
    n = 65_535
    write_headers(b, nsections=n, image_size=0x1000 * (n + 1), entry=0x1010)
    if sliding:
        secs = []
        for i in range(n):
            ptr = (i * 1597) % (size // 2)
            secs.append((b".s%05d" % i, 0x1000, 0x1000 * (i + 1), size - ptr, ptr, 0x60000020))
    else:
        secs = [(b".whole", 0x1000, 0x1000 * (i + 1), size, 0, 0x60000020) for i in range(n)]
    write_sections(b, PE32, 0x80, secs)
    return bytes(b)


def img_sections_rvamap():
    """65,535 small sections, each the identity map of its own 256 bytes, with
    maximal import and export tables high up in the image: every RVA of the
    walks is resolved against the whole section table."""
    n = 65_535
    top = 0x1000 + n * 0x100
    b = bytearray(top)
    imp, exp = 0xE00000, 0xF00000
    write_headers(b, nsections=n, image_size=top, entry=0x1010,
                  dirs={0: (exp, 40), 1: (imp, 200_000)})
    write_sections(b, PE32, 0x80, [(b".id", 0x100, 0x1000 + 0x100 * i, 0x100, 0x1000 + 0x100 * i,
                                    0x40000040) for i in range(n)])
    # Imports: 10,000 descriptors -> one 10,000-entry thunk array.
    thunks, dll, names = imp + 200_100, imp + 250_000, imp + 260_000
    for k in range(10_000):
        struct.pack_into("<IIIII", b, imp + 20 * k, thunks, 0, 0, dll, thunks)
    b[dll:dll + 13] = b"kernel32.dll\0"
    name_pool(b, names, 10_000, seed=5)
    struct.pack_into("<10000I", b, thunks, *range(names, names + 10_000))
    # Exports: 99,999 names (sliding windows of one pool), 99,999 functions.
    m = 99_999
    arr, ords, pool = exp + 0x100, exp + 0x100 + 4 * m, exp + 0x100 + 6 * m
    struct.pack_into("<IIHHIIIIIII", b, exp, 0, 0, 0, 0, 0, 1, m, m, 0, arr, ords)
    name_pool(b, pool, 4_000, seed=6)
    struct.pack_into(f"<{m}I", b, arr, *(pool + (j % 4_000) for j in range(m)))
    struct.pack_into(f"<{m}H", b, ords, *(j & 0xFFFF for j in range(m)))
    return bytes(b)


def img_huge_virtual():
    """Virtual sizes and addresses at the top of the 32-bit range, all-ones
    header fields and data directories, NumberOfRvaAndSizes 0xFFFFFFFF."""
    size = 0x2000
    b = bytearray(size)
    write_headers(b, plus=PE32PLUS, nsections=5, entry=0xFFFFFFFF, nrva=0xFFFFFFFF,
                  image_size=0xFFFFFFFF, dirs={i: (0xFFFFFFFF, 0xFFFFFFFF) for i in range(16)})
    o = 0x80 + 24
    for off in (4, 8, 12, 20, 60, 64):
        u32(b, o + off, 0xFFFFFFFF)
    for off in (24, 72, 80, 88, 96):
        u64(b, o + off, 0xFFFFFFFFFFFFFFFF)
    write_sections(b, PE32PLUS, 0x80, [
        (b".big", 0xFFFFFFFF, 0x1000, 0x200, 0x400, RWX),
        (b".wrap", 0x2000, 0xFFFFF000, 0x200, 0x600, RWX),
        (b".high", 0x10000001, 0x10000001, 0xFFFFFFFF, 0x800, 0xFFFFFFFF),
        (b"\xff" * 8, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
        (b"", 0, 0, 0, 0, 0),
    ])
    return bytes(b)


def img_wrap_rawptr():
    """Raw pointers and sizes whose sums pass 2^32 or land just past the end."""
    size = 0x1000
    b = bytearray(size)
    secs = [
        (b".a", 0x100, 0x1000, 0x200, 0xFFFFFF00, 0x60000020),  # sum wraps to 0x100
        (b".b", 0x100, 0x2000, 0xFFFFFFF8, 0x10, 0x60000020),   # sum wraps to 8
        (b".c", 0x100, 0x3000, 0xFFFFFFFF, 0xFFFFFFFF, 0x60000020),
        (b".d", 0x100, 0x4000, 2, size - 1, 0x60000020),        # one byte past the end
        (b".e", 0x100, 0x5000, 0, size, 0x60000020),
        (b".f", 0x100, 0x6000, 1, size - 1, 0x60000020),        # the last byte exactly
    ]
    write_headers(b, nsections=len(secs), image_size=0x7000, entry=0x1000,
                  dirs={1: (0x1000, 40), 0: (0x2000, 40)})
    write_sections(b, PE32, 0x80, secs)
    return bytes(b)


def img_wrap_rva():
    """A section at VirtualAddress 0 whose PointerToRawData 0xFFFFF000 makes
    every offset wrap (RVA r maps to r - 0x1000), a section whose end passes
    2^32, and table RVAs near the top of the address space."""
    size = 0x3000
    b = bytearray(size)
    secs = [
        (b".wrapend", 0x100, 0xFFFFFFF0, 0x20, 0x200, 0x60000020),
        (b".shift", 0xFFFFFFFF, 0, 0x10, 0xFFFFF000, 0x60000020),
    ]
    write_headers(b, nsections=len(secs), image_size=0xFFFFFFFF, entry=0xFFFFFFF8,
                  dirs={0: (0x2F00, 40), 1: (0x2000, 60), 4: (0xFFFFFFF8, 0x10)})
    write_sections(b, PE32, 0x80, secs)
    d = 0x1000  # RVA 0x2000
    # Descriptor 0: thunk array at the top of the address space (unmapped).
    struct.pack_into("<IIIII", b, d, 0xFFFFFFF0, 0, 0, 0x2800, 0xFFFFFFF0)
    # Descriptor 1: thunks whose RVAs wrap, and a thunk array that runs off
    # the end of the image (its last entry is cut).
    struct.pack_into("<IIIII", b, d + 20, 0x4000 - 6, 0, 0, 0x2800, 0)
    b[0x1800:0x1810] = b"wrap.dll\0" + bytes(7)
    struct.pack_into("<I", b, size - 6, 0x7FFFFFFF)
    # The export directory at RVA 0x2F00 -> 0x1F00: name arrays at the top.
    struct.pack_into("<IIHHIIIIIII", b, 0x1F00, 0, 0, 0, 0, 0, 0xFFFFFFFF, 5, 5,
                     0xFFFFFFFF, 0xFFFFFFFC, 0x4000 - 4)
    # A library name that runs into the end of the image without a NUL.
    b[size - 16:size] = b"Z" * 16
    return bytes(b)


def img_lfanew(value):
    b = bytearray(0x400)
    b[0:2] = b"MZ"
    u32(b, 60, value)
    if value + 4 <= len(b):
        b[value:value + 4] = b"PE\0\0"
    return bytes(b)


def img_sizeofopt(value, nsections):
    """SizeOfOptionalHeader moving the section table onto the optional header
    (0) or past the end of the file (0xFFFF), with a large section count."""
    b = flat_pe(0x2000)
    u16(b, 0x80 + 4 + 2, nsections)
    u16(b, 0x80 + 4 + 16, value)
    return bytes(b)


def rich_base(size=0x1000):
    """A PE32 image whose headers start at 0x410, leaving the whole Rich-header
    search window (128 to 1,023) free."""
    b = bytearray(size)
    write_headers(b, lfanew=0x410, nsections=1, image_size=0x2000)
    write_sections(b, PE32, 0x410, [(b".text", 0x200, 0x1000, 0x200, 0xE00, 0x60000020)])
    return b


def put_rich(b, dans, rich, key, values):
    u32(b, dans, 0x536E6144 ^ key)
    for i, v in enumerate(values):
        u32(b, dans + 16 + 4 * i, v ^ key)
    u32(b, rich, 0x68636952)
    if rich + 8 <= len(b):
        u32(b, rich + 4, key)


def img_rich(kind):
    key = 0x9E3779B9
    b = rich_base()
    if kind == "at_1016":  # the last position found: 218 dwords of entries
        put_rich(b, 128, 1016, key, [(i * 0x10001) & 0xFFFFFFFF for i in range(218)])
    elif kind == "at_1020":  # one position too far: not found
        put_rich(b, 128, 1020, key, [0x00010001] * 219)
    elif kind == "adjacent":  # DanS directly followed by Rich
        put_rich(b, 128, 144, key, [])
    elif kind == "odd_count":  # a comp-id without its count
        put_rich(b, 128, 156, key, [0x00FF0001, 5, 0x00FE0002])
    elif kind == "all_zero":
        put_rich(b, 128, 1016, key, [0] * 218)
    elif kind == "no_dans":
        u32(b, 1016, 0x68636952)
        u32(b, 1020, key)
    elif kind == "many_rich":  # only the first Rich counts
        for k in range(128, 1020, 8):
            u32(b, k, 0x68636952)
            u32(b, k + 4, key)
    elif kind == "key_outside":  # Rich at 504 of a 510-byte image
        b = bytearray(510)
        write_headers(b, lfanew=0x40, nsections=0, image_size=0x1000)
        u32(b, 128, 0x536E6144 ^ key)
        u32(b, 504, 0x68636952)
        b[508:510] = b"\x11\x22"
    return bytes(b)


def img_cert(kind):
    size = 0x2000
    entries = {
        "end_exact": (size - 8, 8),        # the header ends at the last byte
        "end_minus7": (size - 7, 7),       # wCertificateType would straddle the end
        "size_past_end": (size - 8, 9),
        "wrap": (0xFFFFFFF8, 0x10),        # the 32-bit sum wraps to 8
        "huge_size": (0x10, 0xFFFFFFF0),
        "nrva4": (size - 8, 8),            # entry 4 present but not counted
    }
    va, sz = entries[kind]
    b = flat_pe(size, dirs={4: (va, sz)}, nrva=4 if kind == "nrva4" else 16)
    start = min(va, size)
    tail = struct.pack("<IHH", 8, 0x200, 2)
    b[start:start + 8] = tail[:size - start]
    del b[size:]
    return bytes(b)


def big_run(size, table, prefix=b"MZ", seed=7):
    rnd = random.Random(seed)
    body = rnd.randbytes(size - len(prefix)).translate(table)
    return prefix + body


def img_printable(size):
    return big_run(size, PRINTABLE)


def img_base58_mixed(size):
    return big_run(size, table_from(BASE58), prefix=b"MZ1")


def img_base58_ones(size):
    # Every position starts a candidate whose stretch reaches the end.
    return b"MZ" + b"1" * (size - 2)


def img_hex_colons(size):
    """Groups of one to four hex digits joined by single colons: every start
    begins an IPv6 scan that never meets a stopping character."""
    rnd = random.Random(8)
    chunk = bytearray()
    while len(chunk) < (1 << 20):
        chunk += bytes(rnd.choice(HEXDIG) for _ in range(rnd.randint(1, 4))) + b":"
    body = (bytes(chunk) * (size // len(chunk) + 1))[:size - 2]
    return b"MZ" + body


def img_short_runs(size):
    """Runs of 5 to 31 printable bytes between NULs, each holding what one of
    the detectors looks for: about 8.6 million runs in 100 MiB."""
    pieces = [b"0a:1B-2c:3D-4e:5F", b"1.2.3.", b"C:/xy", b"1" + BASE58[:30], b"1:2:3:4:5:6:7:8",
              b"abcde", b"http://x", b"HKCU\\Run", b"CACHE"]
    unit = b"\0".join(pieces) + b"\0"
    return (b"MZ\0" + unit * (size // len(unit) + 1))[:size]


def img_mac_run(size):
    """One run of 'HH:' triples: a MAC-address candidate at every third byte."""
    unit = b"0a:1B-"
    return (b"MZ" + unit * (size // len(unit) + 1))[:size]


# --------------------------------------------------------------------------
# Truncations of two complete images at every header boundary.


def full_image(plus):
    """A complete small image: Rich header, three sections, imports by name
    and by ordinal, exports with names and unnamed ordinals, a certificate
    table at the very end."""
    size = 0x3000
    lfanew = 0xF0
    b = bytearray(size)
    secs = [(b".text", 0x1000, 0x1000, 0x800, 0x400, 0x60000020),
            (b".rdata", 0x1000, 0x2000, 0x1000, 0xC00, 0x40000040),
            (b".data", 0x800, 0x3000, 0x400, 0x1C00, 0xC0000040)]
    cert = size - 0x10
    write_headers(b, plus=plus, lfanew=lfanew, nsections=3, entry=0x1010, image_size=0x4000,
                  dirs={0: (0x2800, 40), 1: (0x2000, 60), 4: (cert, 0x10)})
    write_sections(b, plus, lfanew, secs)
    put_rich(b, 0x80, 0xC8, 0x13572468, [0x00E0520D, 3, 0x00FF0001, 7, 0x01046B14, 12,
                                         0x00DE0000, 1, 0x01036EB1, 2, 0x00930000, 9])
    r2o = lambda rva: rva - 0x2000 + 0xC00  # noqa: E731  (.rdata)
    w = 8 if plus else 4
    fmt = "<Q" if plus else "<I"
    top = 1 << (63 if plus else 31)
    d = r2o(0x2000)
    struct.pack_into("<IIIII", b, d, 0x2100, 0, 0, 0x2300, 0x2100)
    struct.pack_into("<IIIII", b, d + 20, 0, 0, 0, 0x2310, 0x2180)
    for i, v in enumerate([0x2400, 0x2410, top | 17, 0]):
        struct.pack_into(fmt, b, r2o(0x2100) + w * i, v)
    for i, v in enumerate([0x2420, 0]):
        struct.pack_into(fmt, b, r2o(0x2180) + w * i, v)
    b[r2o(0x2300):r2o(0x2300) + 13] = b"KERNEL32.dll\0"
    b[r2o(0x2310):r2o(0x2310) + 11] = b"USER32.dll\0"
    b[r2o(0x2400) + 2:r2o(0x2400) + 14] = b"ExitProcess\0"
    b[r2o(0x2410) + 2:r2o(0x2410) + 14] = b"CreateFileW\0"
    b[r2o(0x2420) + 2:r2o(0x2420) + 14] = b"MessageBoxA\0"
    e = r2o(0x2800)
    struct.pack_into("<IIHHIIIIIII", b, e, 0, 0, 0, 0, 0x2900, 1, 4, 2, 0x2840, 0x2860, 0x2870)
    struct.pack_into("<II", b, r2o(0x2860), 0x2880, 0x2890)
    struct.pack_into("<HH", b, r2o(0x2870), 0, 2)
    b[r2o(0x2880):r2o(0x2880) + 6] = b"alpha\0"
    b[r2o(0x2890):r2o(0x2890) + 5] = b"beta\0"
    b[0x400:0xC00] = random.Random(9).randbytes(0x800)
    struct.pack_into("<IHH", b, cert, 0x10, 0x200, 2)
    return bytes(b), lfanew


def truncation_points(img, plus, lfanew):
    o = lfanew + 24
    st = o + opt_size(plus)
    points = set(range(0, st + 3 * 40 + 8))  # every length through the section table
    r2o = lambda rva: rva - 0x2000 + 0xC00  # noqa: E731
    for base in (0x400, 0xC00, 0x1C00, r2o(0x2000), r2o(0x2100), r2o(0x2180), r2o(0x2300),
                 r2o(0x2400), r2o(0x2800), r2o(0x2860), r2o(0x2870), r2o(0x2880),
                 len(img) - 0x10, len(img)):
        for d in (-1, 0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 14, 20, 21, 39, 40):
            if 0 <= base + d <= len(img):
                points.add(base + d)
    return sorted(points)


# --------------------------------------------------------------------------
# The catalogue: name -> builder(big_size). `big` images scale with the big
# size; the others are a few hundred kilobytes at most.

SMALL = {
    "imports_max_pe32": lambda big: img_imports_max(PE32),
    "imports_max_pe32plus": lambda big: img_imports_max(PE32PLUS),
    "imports_max_one_name": lambda big: img_imports_max(PE32, distinct=False),
    "imports_many_short_names": lambda big: img_imports_many(False),
    "imports_many_ordinals": lambda big: img_imports_many(True),
    "exports_n99999_f70000": lambda big: img_exports(99_999, 70_000),
    "exports_n99999_f99999": lambda big: img_exports(99_999, 99_999),
    "exports_n99999_f100000": lambda big: img_exports(99_999, 100_000),
    "exports_n1_f70000": lambda big: img_exports(1, 70_000),
    "exports_n0_f99999": lambda big: img_exports(0, 99_999),
    "exports_n50000_f99999": lambda big: img_exports(50_000, 99_999),
    "sections_65535_rvamap": lambda big: img_sections_rvamap(),
    "huge_virtual": lambda big: img_huge_virtual(),
    "wrap_rawptr": lambda big: img_wrap_rawptr(),
    "wrap_rva": lambda big: img_wrap_rva(),
    "lfanew_fffffffc": lambda big: img_lfanew(0xFFFFFFFC),
    "lfanew_ffffffff": lambda big: img_lfanew(0xFFFFFFFF),
    "lfanew_ffffffe8": lambda big: img_lfanew(0xFFFFFFE8),
    "lfanew_80000000": lambda big: img_lfanew(0x80000000),
    "lfanew_end_minus_4": lambda big: img_lfanew(0x400 - 4),
    "lfanew_end_minus_24": lambda big: img_lfanew(0x400 - 24),
    "sizeofopt_0": lambda big: img_sizeofopt(0, 65_535),
    "sizeofopt_ffff": lambda big: img_sizeofopt(0xFFFF, 65_535),
    **{f"rich_{k}": (lambda k: lambda big: img_rich(k))(k)
       for k in ("at_1016", "at_1020", "adjacent", "odd_count", "all_zero", "no_dans",
                 "many_rich", "key_outside")},
    **{f"cert_{k}": (lambda k: lambda big: img_cert(k))(k)
       for k in ("end_exact", "end_minus7", "size_past_end", "wrap", "huge_size", "nrva4")},
}

BIG = {
    "sections_65535_whole": lambda big: img_sections_whole(big),
    "sections_65535_sliding": lambda big: img_sections_whole(big, sliding=True),
    "run_printable": img_printable,
    "run_base58_mixed": img_base58_mixed,
    "run_base58_ones": img_base58_ones,
    "run_hex_colons": img_hex_colons,
    "run_mac": img_mac_run,
    "runs_short_many": img_short_runs,
}

CATALOGUE = {**SMALL, **BIG}
TRUNCATED_DIR = "truncated"


def generate(outdir, names=None, big=BIG_SIZE):
    """Writes the named images (all when None) into outdir; returns their paths."""
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    paths = []
    for name in names or CATALOGUE:
        p = outdir / f"{name}.exe"
        p.write_bytes(CATALOGUE[name](big))
        paths.append(p)
    return paths


def generate_oversize(outdir):
    """One byte over the intake limit, sparse: passed over, nothing printed."""
    p = Path(outdir) / "oversize_plus1.exe"
    with open(p, "wb") as f:
        f.write(b"MZ")
        f.truncate(MAX_FILE_SIZE + 1)
    return p


def generate_truncations(outdir):
    """Prefixes of two complete images (PE32 and PE32+) cut at every header
    byte and around every table, in one directory."""
    d = Path(outdir) / TRUNCATED_DIR
    d.mkdir(parents=True, exist_ok=True)
    for plus, tag in ((PE32, "pe32"), (PE32PLUS, "pe32plus")):
        img, lfanew = full_image(plus)
        for n in truncation_points(img, plus, lfanew):
            (d / f"{tag}_cut{n:05d}.exe").write_bytes(img[:n])
    return d


# --------------------------------------------------------------------------
# Running the scanner and judging its output.

TEXT_LINE = re.compile(r"^(?:\[BENIGN\] |\x1b\[1;31m\[MALICIOUS\]\x1b\[0m )(.*) "
                       r"\(score: (\d\.\d{6})\)$")
FATAL_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error", "terminate called",
               "Prediction error", "Segmentation fault")


def expected_kind(path):
    """What a Solo run prints for the file: 'result', 'stat_error' or 'none'."""
    size = os.stat(path).st_size
    if size == 0:
        return "stat_error"
    if size > MAX_FILE_SIZE or size < 64:
        return "none"
    with open(path, "rb") as f:
        return "result" if f.read(2) == b"MZ" else "none"


# Runs in a fresh, small interpreter that forks the scanner itself: a child's
# peak RSS starts from its parent's at fork (and from the parent's high-water
# mark after vfork), so measuring straight from a test process that has held
# 100 MiB images would report that process's memory instead.
_SPAWNER = """
import os, sys, time
fd = int(sys.argv[1])
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    try:
        os.execv(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, ru = os.wait4(pid, 0)
os.write(fd, ("%d %.6f %d" % (os.waitstatus_to_exitcode(status), time.monotonic() - t0,
                              ru.ru_maxrss)).encode())
"""


def run_measured(argv, timeout, env=None):
    """Runs argv to completion; returns (returncode, stdout, stderr, seconds,
    peak RSS in bytes). A run still going at the timeout is killed and gets
    returncode None."""
    rfd, wfd = os.pipe()
    try:
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen([sys.executable, "-S", "-c", _SPAWNER, str(wfd), *map(str, argv)],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                    pass_fds=(wfd,), start_new_session=True)
            os.close(wfd)
            wfd = -1
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
                proc.wait()
                return None, "", "", float(timeout), 0
            report = os.read(rfd, 200).decode().split()
            out.seek(0)
            err.seek(0)
            stdout = out.read().decode("utf-8", "surrogateescape")
            stderr = err.read().decode("utf-8", "surrogateescape")
    finally:
        os.close(rfd)
        if wfd >= 0:
            os.close(wfd)
    if len(report) != 3:
        raise RuntimeError(f"the spawner failed: {stderr[-500:]}")
    return int(report[0]), stdout, stderr, float(report[1]), int(report[2]) * 1024


def check_single(path, rc, stdout, stderr):
    """Problems with one `--solo -s FILE` run (empty list: it ended normally)."""
    problems = []
    if rc is None:
        return ["did not finish before the timeout (hang)"]
    if rc < 0:
        problems.append(f"killed by signal {-rc}")
    elif rc not in (0, 1):
        problems.append(f"exit code {rc}")
    for mark in FATAL_MARKS:
        if mark in stderr:
            problems.append(f"standard error mentions {mark!r}")
    lines = stdout.splitlines()
    kind = expected_kind(path)
    if kind == "none":
        if lines:
            problems.append(f"expected no result line, got {lines!r}")
    elif kind == "stat_error":
        if lines != [f"[ERROR] {path}: Cannot stat file"]:
            problems.append(f"expected the stat error, got {lines!r}")
    else:
        m = TEXT_LINE.match(lines[0]) if len(lines) == 1 else None
        if not m or m.group(1) != str(path) or not 0.0 <= float(m.group(2)) <= 1.0:
            problems.append(f"expected one result line, got {lines!r}")
        elif rc in (0, 1) and rc != (1 if "MALICIOUS" in lines[0] else 0):
            problems.append(f"exit code {rc} does not match {lines[0]!r}")
    return problems


def check_directory(directory, rc, stdout, stderr):
    """Problems with one `--solo -s DIR` run: every file gets exactly what
    check_single expects of it, in whatever order the listing gave."""
    if rc is None:
        return ["did not finish before the timeout (hang)"]
    problems = []
    if rc < 0:
        problems.append(f"killed by signal {-rc}")
    elif rc not in (0, 1):
        problems.append(f"exit code {rc}")
    for mark in FATAL_MARKS:
        if mark in stderr:
            problems.append(f"standard error mentions {mark!r}")
    by_path = {}
    for line in stdout.splitlines():
        m = TEXT_LINE.match(line)
        e = re.match(r"^\[ERROR\] (.*): Cannot stat file$", line)
        key = m.group(1) if m else e.group(1) if e else None
        if key is None:
            problems.append(f"malformed line {line!r}")
        else:
            by_path.setdefault(key, []).append(line)
    any_mal = False
    for p in sorted(Path(directory).iterdir()):
        got = by_path.pop(str(p), [])
        mal = any("MALICIOUS" in line for line in got)
        problems += [f"{p.name}: {x}" for x in check_single(p, int(mal), "\n".join(got), "")]
        any_mal |= mal
    problems += [f"line for an unknown path {k!r}" for k in by_path]
    if rc in (0, 1) and rc != (1 if any_mal else 0):
        problems.append(f"exit code {rc} does not match the result lines")
    return problems


def is_sanitized(binary):
    """True for the AddressSanitizer build (QUORVANE_SANITIZED=1 forces it)."""
    forced = os.environ.get("QUORVANE_SANITIZED")
    if forced is not None:
        return forced not in ("", "0")
    try:
        with open(binary, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


# --------------------------------------------------------------------------
# Measuring mode


def fmt_mib(n):
    return f"{n / (1 << 20):.1f}"


def measure_one(argv, path, repeat, timeout, bad, label):
    """Median wall time and highest peak RSS over `repeat` runs."""
    times, peak = [], 0
    for _ in range(repeat):
        rc, out, err, secs, rss = run_measured(argv, timeout)
        problems = (check_directory(path, rc, out, err) if Path(path).is_dir()
                    else check_single(path, rc, out, err))
        if problems:
            bad.append((label, problems[:20], err[-2000:]))
        times.append(secs)
        peak = max(peak, rss)
    return sorted(times)[len(times) // 2], peak


def measure(binary, big, keep=None, timeout=600, repeat=3):
    work = Path(keep) if keep else Path(tempfile.mkdtemp(prefix="qv_hostile_"))
    rows, bad = [], []
    try:
        print(f"# images in {work} (big images: {big} bytes)", file=sys.stderr)
        items = [(name, lambda n=name: generate(work, [n], big)[0]) for name in CATALOGUE]
        items.append(("oversize_plus1", lambda: generate_oversize(work)))
        items.append(("truncated/", lambda: generate_truncations(work)))
        for name, make in items:
            path = make()
            size = "" if path.is_dir() else f"{path.stat().st_size:,}"
            if path.is_dir():
                name = f"truncated/ ({sum(1 for _ in path.iterdir())} files, one run)"
            cells = [name, size]
            for extra in ((), ("-t", "0")):
                secs, rss = measure_one([binary, "--solo", "-s", *extra, str(path)], path, repeat,
                                        timeout, bad, f"{name} {' '.join(extra)}")
                cells += [f"{secs:.2f}", fmt_mib(rss)]
            rows.append(cells)
            print(" | ".join(cells), file=sys.stderr)
            if not keep and not path.is_dir():
                path.unlink()
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)

    print(f"Median wall time of {repeat} runs and the highest peak RSS, `--solo -s FILE`, "
          "then the same with `-t 0`.\n")
    print("| image | bytes | time (s) | peak RSS (MiB) | time, -t 0 (s) | peak RSS, -t 0 (MiB) |")
    print("|---|---:|---:|---:|---:|---:|")
    for r in rows:
        print("| " + " | ".join(r) + " |")

    odd = Path(__file__).resolve().parents[3] / "shared" / "corpus-odd"
    if odd.is_dir():
        files = sorted(p for p in odd.iterdir() if p.is_file())
        total, worst, worst_name, peak, peak_name, fails = 0.0, 0.0, "", 0, "", []
        for p in files:
            rc, out, err, secs, rss = run_measured([binary, "--solo", "-s", str(p)], timeout)
            if check_single(p, rc, out, err):
                fails.append((p.name, check_single(p, rc, out, err)))
            total += secs
            if secs > worst:
                worst, worst_name = secs, p.name
            if rss > peak:
                peak, peak_name = rss, p.name
        secs, rss = measure_one([binary, "--solo", "-s", str(odd)], odd, repeat, timeout, bad,
                                "corpus-odd")
        print()
        print(f"corpus-odd, one run per file: {len(files)} files, {total:.2f} s in all; slowest "
              f"{worst:.2f} s ({worst_name}); highest peak RSS {fmt_mib(peak)} MiB "
              f"({peak_name}); failures: {len(fails)}")
        print(f"corpus-odd, one run over the directory: {secs:.2f} s (median of {repeat}), "
              f"peak RSS {fmt_mib(rss)} MiB")
        for f in fails:
            print(f"  FAIL {f}")
    for label, problems, err in bad:
        print(f"\nFAIL {label}: {problems}\n{err}")
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir", nargs="?", help="write every image here")
    ap.add_argument("--measure", metavar="BIN", help="scan each image with BIN and tabulate")
    ap.add_argument("--big-size", type=int, default=None,
                    help=f"size of the big images (default {BIG_SIZE}; {SMALL_BIG_SIZE} "
                         "for a sanitizer build)")
    ap.add_argument("--keep", metavar="DIR", help="with --measure: build the images here and keep them")
    ap.add_argument("--repeat", type=int, default=3, help="with --measure: runs per image")
    a = ap.parse_args()
    if a.measure:
        big = a.big_size or (SMALL_BIG_SIZE if is_sanitized(a.measure) else BIG_SIZE)
        return measure(os.path.abspath(a.measure), big, a.keep, repeat=a.repeat)
    if not a.outdir:
        ap.error("name OUTDIR or --measure BIN")
    generate(a.outdir, big=a.big_size or BIG_SIZE)
    generate_oversize(a.outdir)
    generate_truncations(a.outdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())

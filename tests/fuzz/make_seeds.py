#!/usr/bin/env python3
"""Writes a few small crafted PE images (and near-misses) as fuzz seeds.

Each image exercises a different part of the parser: 32- and 64-bit optional
headers, sections, an import and an export table, a Rich header, a
certificate entry, an overlay, and printable runs for the string detectors.
Usage: make_seeds.py OUTDIR
"""
import struct
import sys
from pathlib import Path

TEXT = (b"http://example.test/a C:/Windows/system32 00:11:22:33:44:55 10.0.0.1. "
        b"1:2:3:4:5:6:7:8 HKCU\\Software 1BoatSLRHtKNngkdXEeobR76b53LETtpyT "
        b"Invoke-Expression powershell User-Agent GET / HTTP/1.1\x00")


def rich(key=0x1234ABCD, entries=((0x00010000, 3), (0x00FF0001, 7))):
    dwords = [0x536E6144 ^ key, key, key, key]  # "DanS" and three padding words
    for compid, count in entries:
        dwords += [compid ^ key, count ^ key]
    return struct.pack("<%dI" % len(dwords), *dwords) + b"Rich" + struct.pack("<I", key)


def build(pe32plus, with_rich=True, with_cert=True, overlay=b""):
    lfanew = 0x100
    img = bytearray(0xC00)
    img[0:2] = b"MZ"
    struct.pack_into("<I", img, 0x3C, lfanew)
    img[0x40:0x40 + 39] = b"!This program cannot be run in DOS mode"
    if with_rich:
        r = rich()
        img[0x80:0x80 + len(r)] = r
    img[lfanew:lfanew + 4] = b"PE\x00\x00"
    opt_size = 240 if pe32plus else 224
    coff = lfanew + 4
    struct.pack_into("<HHIIIHH", img, coff, 0x8664 if pe32plus else 0x14C, 2, 0x5F000000, 0, 0,
                     opt_size, 0x0022 if pe32plus else 0x0102)
    opt = coff + 20
    struct.pack_into("<HBBIIIII", img, opt, 0x20B if pe32plus else 0x10B, 14, 0, 0x200, 0x400, 0,
                     0x1000, 0x1000)
    if pe32plus:
        struct.pack_into("<Q", img, opt + 24, 0x140000000)
        dd = opt + 112
        struct.pack_into("<QQQQII", img, opt + 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    else:
        struct.pack_into("<II", img, opt + 24, 0x2000, 0x400000)
        dd = opt + 96
        struct.pack_into("<IIIIII", img, opt + 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    struct.pack_into("<IIHHHHHHIIIIHH", img, opt + 32, 0x1000, 0x200, 6, 0, 1, 0, 6, 0, 0, 0x3000,
                     0x400, 0, 3 if pe32plus else 2, 0x8160)
    # Data directories: export (0), import (1), security (4).
    struct.pack_into("<II", img, dd + 0, 0x2300, 0x100)
    struct.pack_into("<II", img, dd + 8, 0x2000, 40)
    sect = opt + opt_size
    for i, (name, va, raw, ptr, ch) in enumerate([(b".text", 0x1000, 0x200, 0x400, 0x60000020),
                                                  (b".rdata", 0x2000, 0x400, 0x600, 0x40000040)]):
        struct.pack_into("<8sIIIIIIHHI", img, sect + 40 * i, name, 0x1000, va, raw, ptr, 0, 0, 0, 0, ch)
    img[0x400:0x400 + len(TEXT)] = TEXT

    def at(rva):
        return 0x600 + rva - 0x2000

    thunk = 8 if pe32plus else 4
    struct.pack_into("<IIIII", img, at(0x2000), 0x2100, 0, 0, 0x2200, 0x2100)
    names = [0x2180, (1 << (63 if pe32plus else 31)) | 23, 0]
    for k, v in enumerate(names):
        struct.pack_into("<Q" if pe32plus else "<I", img, at(0x2100) + thunk * k, v)
    img[at(0x2180):at(0x2180) + 14] = b"\x00\x00ExitProcess\x00"
    img[at(0x2200):at(0x2200) + 13] = b"KERNEL32.dll\x00"
    struct.pack_into("<IIHHIIIIIII", img, at(0x2300), 0, 0, 0, 0, 0x2380, 1, 2, 1, 0x2340, 0x2350,
                     0x2360)
    struct.pack_into("<II", img, at(0x2340), 0x1000, 0x1010)
    struct.pack_into("<I", img, at(0x2350), 0x2390)
    struct.pack_into("<H", img, at(0x2360), 0)
    img[at(0x2380):at(0x2380) + 9] = b"seed.dll\x00"
    img[at(0x2390):at(0x2390) + 4] = b"fn1\x00"
    if with_cert:
        cert_off = len(img)
        cert = struct.pack("<IHH", 16, 0x200, 2) + b"\x30\x82\x00\x00\x00\x00\x00\x00"
        img += cert
        struct.pack_into("<II", img, dd + 32, cert_off, len(cert))
    return bytes(img) + overlay


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        "pe32.exe": build(False),
        "pe32plus.dll": build(True),
        "pe32_norich_overlay.exe": build(False, with_rich=False, with_cert=False, overlay=b"\xCC" * 300),
        "pe32plus_truncated.dll": build(True)[:0x500],
        "mz_only.bin": b"MZ" + b"\x00" * 62,
        "text.txt": TEXT * 4,
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()

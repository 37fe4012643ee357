#!/usr/bin/env python3
"""Writes the header that describes the embedded model asset.

Usage: gen_model_info.py ASSET HEADER

The loader inflates the asset into a buffer of exactly the inflated size and
checks the result against the digest, so both values come from the asset
itself at build time and can never drift from it.
"""
import hashlib
import os
import sys
import zlib


def main() -> int:
    asset, header = sys.argv[1], sys.argv[2]
    if not os.path.isfile(asset):
        sys.stderr.write(f"error: model asset {asset} is missing; the scanner embeds it "
                         "(produce it with the model pipeline under tools/)\n")
        return 1
    with open(asset, "rb") as f:
        raw = f.read()
    try:
        text = zlib.decompress(raw)
    except zlib.error as e:
        sys.stderr.write(f"error: model asset {asset} is not one zlib stream: {e}\n")
        return 1
    d = zlib.decompressobj()
    d.decompress(raw)
    if d.unused_data:
        sys.stderr.write(f"error: model asset {asset} has bytes after its zlib stream\n")
        return 1
    content = (
        "// Generated from assets/model_compressed.bin at build time; do not edit.\n"
        "#pragma once\n\n"
        "#include <cstdint>\n\n"
        f"constexpr uint64_t EMBEDDED_MODEL_COMPRESSED_SIZE = {len(raw)}ULL;\n"
        f"constexpr uint64_t EMBEDDED_MODEL_INFLATED_SIZE = {len(text)}ULL;\n"
        f"constexpr const char* EMBEDDED_MODEL_SHA256 = \"{hashlib.sha256(text).hexdigest()}\";\n"
    )
    # Leave an unchanged header alone so dependants are not rebuilt.
    try:
        with open(header, "r", encoding="ascii") as f:
            if f.read() == content:
                return 0
    except OSError:
        pass
    tmp = header + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(content)
    os.replace(tmp, header)
    return 0


if __name__ == "__main__":
    sys.exit(main())

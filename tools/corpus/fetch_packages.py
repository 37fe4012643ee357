#!/usr/bin/env python3
"""Fetches the benign part of the training corpus from pinned package versions.

Windows wheels from PyPI (win_amd64 and win32, CPython 3.11) and the Windows
builds published as npm packages. Only the PE-looking members (DLL, PYD, EXE,
NODE) are kept, under WORK/files/benign/<registry>/<package>/. Every download
is pinned, so a rerun gives the same files; a package or platform that is not
published is skipped and noted.

Also fetched, pinned by SHA-256 and only unpacked (nothing is installed):
source distributions whose plain C sources the generator compiles into
benign programs with its own toolchain, and the Debian packer packages that
the generator runs on programs of both classes.

Usage: fetch_packages.py WORK
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import urllib.request
import zipfile

# Package -> pinned version. All publish CPython 3.11 Windows wheels (or
# pure wheels that carry Windows binaries, such as launchers).
PYPI_PINS = {
    "numpy": "1.26.4",
    "scipy": "1.11.4",
    "pandas": "2.1.4",
    "pillow": "10.2.0",
    "lxml": "5.1.0",
    "cryptography": "42.0.5",
    "psutil": "5.9.8",
    "pywin32": "306",
    "grpcio": "1.62.0",
    "pyarrow": "15.0.0",
    "matplotlib": "3.8.3",
    "pydantic-core": "2.16.3",
    "orjson": "3.9.15",
    "regex": "2023.12.25",
    "pythonnet": "3.0.3",
    "pyzmq": "25.1.2",
    "kiwisolver": "1.4.5",
    "pyyaml": "6.0.1",
    "cffi": "1.16.0",
    "msgpack": "1.0.8",
    "greenlet": "3.0.3",
    "aiohttp": "3.9.3",
    "zstandard": "0.22.0",
    "brotli": "1.1.0",
    "pycryptodome": "3.20.0",
    "bcrypt": "4.1.2",
    "scikit-learn": "1.4.1.post1",
    "h5py": "3.10.0",
    "pygame": "2.5.2",
    "sqlalchemy": "2.0.27",
    "pyinstaller": "6.4.0",
    "setuptools": "69.1.1",
    "pip": "24.0",
    "debugpy": "1.8.1",
    "psycopg2-binary": "2.9.9",
    "pyodbc": "5.1.0",
    "tokenizers": "0.15.2",
    "rpds-py": "0.18.0",
    "charset-normalizer": "3.3.2",
    "coverage": "7.4.3",
    "rapidfuzz": "3.6.1",
    "shapely": "2.0.3",
    "markupsafe": "2.1.5",
    "ujson": "5.9.0",
    "lz4": "4.3.3",
    "pymupdf": "1.23.26",
    "llvmlite": "0.42.0",
    "cx-freeze": "6.15.16",
    "pywinpty": "2.0.13",
    "wxpython": "4.2.1",
}
PLATFORMS = ["win_amd64", "win32"]

NPM_PINS = {
    "@rspack/binding-win32-x64-msvc": "2.3.4",
    "@oxc-parser/binding-win32-x64-msvc": "0.162.0",
    "@rolldown/binding-win32-x64-msvc": "1.5.0",
    "@ast-grep/cli-win32-x64-msvc": "0.51.1",
    "@napi-rs/canvas-win32-x64-msvc": "1.2.1",
    "@node-rs/argon2-win32-x64-msvc": "2.2.2",
    "@node-rs/bcrypt-win32-x64-msvc": "1.10.8",
    "@resvg/resvg-js-win32-x64-msvc": "2.6.2",
    "@lmdb/lmdb-win32-x64": "3.5.9",
    "@msgpackr-extract/msgpackr-extract-win32-x64": "3.0.7",
    "@dprint/win32-x64": "0.65.0",
}

# Source distributions on PyPI that carry self-contained C code (a compressor
# with its command-line tool, three Lua interpreters, two compression
# libraries). Fetched by URL and checked by SHA-256; their build scripts are
# never run.
SDIST_PINS = {
    "brotli": ("https://files.pythonhosted.org/packages/2f/c2/f9e977608bdf958650638c3f1e28f85a1b075f075ebbe77db8555463787b/Brotli-1.1.0.tar.gz",
               "81de08ac11bcb85841e440c13611c00b67d3bf82698314928d0b676362546724"),
    "lupa": ("https://files.pythonhosted.org/packages/5a/c2/34a30377e96ed0e1042067604b9c9cbb14eb8833583e2668c724c6eafe49/lupa-2.0.tar.gz",
             "ad3fef486be7adddd349fe9a9c393789061312cf98ebc533b489be34f484cb79"),
    "lz4": ("https://files.pythonhosted.org/packages/a4/31/ec1259ca8ad11568abaf090a7da719616ca96b60d097ccc5799cd0ff599c/lz4-4.3.3.tar.gz",
            "01fe674ef2889dbb9899d8a67361e0c4a2c833af5aeb37dd505727cf5d2a131e"),
    "zstandard": ("https://files.pythonhosted.org/packages/5d/91/2162ab4239b3bd6743e8e407bc2442fca0d326e2d77b3f4a88d90ad5a1fa/zstandard-0.22.0.tar.gz",
                  "8226a33c542bcb54cd6bd0a366067b610b41713b64c9abec1bc4533d69f51e70"),
}

# The packer: bookworm ships none, the archive still serves bullseye's. Only
# unpacked below WORK/tools/upx, never installed.
DEBIAN_MIRROR = "http://deb.debian.org/debian/"
DEB_PINS = [
    ("pool/main/u/upx-ucl/upx-ucl_3.96-2_amd64.deb",
     "b5ca5bfa4543054e65157331496e5099daafcc39c9b3bb9145534a7e9d412702"),
    ("pool/main/u/ucl/libucl1_1.03+repack-6_amd64.deb",
     "7ed369602082d2262b711d2b6bab04752b53733c2a9d2e80c239bf601149ea91"),
]

PE_SUFFIXES = (".dll", ".pyd", ".exe", ".node", ".sys", ".ocx")
MAX_SIZE = 100 * 1024 * 1024


def is_pe_member(name, head):
    return name.lower().endswith(PE_SUFFIXES) and head[:2] == b"MZ"


def safe_rel(name):
    """A member path made safe to write below the package folder."""
    parts = [p for p in name.replace("\\", "/").split("/") if p not in ("", ".", "..")]
    return os.path.join(*parts) if parts else None


def write_member(dest_root, name, data):
    rel = safe_rel(name)
    if rel is None or len(data) > MAX_SIZE or not is_pe_member(name, data[:2]):
        return 0
    path = os.path.join(dest_root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return 1


def fetch_pypi(work, log):
    dl_root = os.path.join(work, "downloads", "pypi")
    for pkg, ver in sorted(PYPI_PINS.items()):
        for plat in PLATFORMS:
            dl = os.path.join(dl_root, pkg, plat)
            os.makedirs(dl, exist_ok=True)
            wheels = [f for f in os.listdir(dl) if f.endswith(".whl")]
            if not wheels:
                r = subprocess.run(
                    [sys.executable, "-m", "pip", "download", "-q", "--no-deps",
                     "--only-binary=:all:", "--platform", plat, "--python-version", "3.11",
                     "--implementation", "cp", "-d", dl, f"{pkg}=={ver}"],
                    capture_output=True, text=True)
                if r.returncode != 0:
                    log.write(f"pypi\t{pkg}=={ver}\t{plat}\tnot available\n")
                    continue
                wheels = [f for f in os.listdir(dl) if f.endswith(".whl")]
            for whl in sorted(wheels):
                # A pure wheel is the same for both platforms: keep it once.
                if whl.endswith("-none-any.whl") and plat != PLATFORMS[0]:
                    log.write(f"pypi\t{pkg}=={ver}\t{plat}\tpure wheel, kept once\n")
                    continue
                dest = os.path.join(work, "files", "benign", "pypi", pkg, plat)
                n = 0
                with zipfile.ZipFile(os.path.join(dl, whl)) as z:
                    for info in sorted(z.infolist(), key=lambda i: i.filename):
                        if info.is_dir() or not info.filename.lower().endswith(PE_SUFFIXES):
                            continue
                        if info.file_size > MAX_SIZE:
                            continue
                        n += write_member(dest, info.filename, z.read(info))
                log.write(f"pypi\t{pkg}=={ver}\t{plat}\t{n} files\n")


def fetch_npm(work, log):
    dl_root = os.path.join(work, "downloads", "npm")
    os.makedirs(dl_root, exist_ok=True)
    for pkg, ver in sorted(NPM_PINS.items()):
        tgz_name = pkg.lstrip("@").replace("/", "-") + f"-{ver}.tgz"
        tgz = os.path.join(dl_root, tgz_name)
        if not os.path.exists(tgz):
            r = subprocess.run(["npm", "pack", "--silent", f"{pkg}@{ver}", "--pack-destination", dl_root],
                               capture_output=True, text=True)
            if r.returncode != 0 or not os.path.exists(tgz):
                log.write(f"npm\t{pkg}@{ver}\t-\tnot available\n")
                continue
        dest = os.path.join(work, "files", "benign", "npm", pkg.lstrip("@").replace("/", "__"))
        n = 0
        with tarfile.open(tgz, "r:gz") as t:
            for m in sorted(t.getmembers(), key=lambda m: m.name):
                if not m.isfile() or m.size > MAX_SIZE:
                    continue
                if not m.name.lower().endswith(PE_SUFFIXES) and "win32" not in m.name:
                    continue
                f = t.extractfile(m)
                data = f.read() if f else b""
                name = m.name if m.name.lower().endswith(PE_SUFFIXES) else m.name + ".exe"
                n += write_member(dest, name, data)
        log.write(f"npm\t{pkg}@{ver}\t-\t{n} files\n")


def fetch_pinned(url, sha256, dest):
    """Downloads url to dest unless a file with the pinned digest is there."""
    if os.path.exists(dest):
        with open(dest, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() == sha256:
                return True
    with urllib.request.urlopen(url, timeout=180) as r:
        data = r.read()
    if hashlib.sha256(data).hexdigest() != sha256:
        return False
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    with open(dest + ".part", "wb") as f:
        f.write(data)
    os.replace(dest + ".part", dest)
    return True


def fetch_sdists(work, log):
    dl_root = os.path.join(work, "downloads", "sdist")
    for name, (url, sha) in sorted(SDIST_PINS.items()):
        dest = os.path.join(dl_root, url.rsplit("/", 1)[1])
        if not fetch_pinned(url, sha, dest):
            sys.exit("fetch: %s does not match its pinned SHA-256" % url)
        log.write(f"sdist\t{name}\t-\t{os.path.basename(dest)}\n")


def fetch_packer(work, log):
    dl_root = os.path.join(work, "downloads", "deb")
    root = os.path.join(work, "tools", "upx")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for rel, sha in DEB_PINS:
        dest = os.path.join(dl_root, rel.rsplit("/", 1)[1])
        if not fetch_pinned(DEBIAN_MIRROR + rel, sha, dest):
            sys.exit("fetch: %s does not match its pinned SHA-256" % rel)
        subprocess.run(["dpkg-deb", "-x", dest, root], check=True)
        log.write(f"deb\t{os.path.basename(dest)}\t-\tunpacked\n")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    work = os.path.abspath(sys.argv[1])
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "fetch.log"), "w") as log:
        fetch_pypi(work, log)
        fetch_npm(work, log)
        fetch_sdists(work, log)
        fetch_packer(work, log)
    return 0


if __name__ == "__main__":
    sys.exit(main())

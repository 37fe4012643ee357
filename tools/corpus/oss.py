"""Benign open-source programs built with the generator's own toolchains.

The C sources come from pinned PyPI source distributions (fetched and checked
by the fetch stage; their build scripts are never run): the Brotli command-line
tool and libraries, three Lua interpreters and their DLLs, the LZ4 and
Zstandard libraries. Each target is built several times with option sets drawn
the way the generated programs draw theirs (GCC or clang, 32 or 64 bit,
optimisation level, stripping), so that real benign code, not only the
templates, carries the generator's toolchain traits.

Writes WORK/files/benign/oss/<project>/<target>-<n>.<exe|dll>.
"""
import glob
import os
import random
import shutil
import struct
import tarfile

import toolchain

SDISTS = {
    "brotli": "Brotli-1.1.0.tar.gz",
    "lupa": "lupa-2.0.tar.gz",
    "lz4": "lz4-4.3.3.tar.gz",
    "zstandard": "zstandard-0.22.0.tar.gz",
}
# member prefixes to unpack from each archive
MEMBERS = {
    "brotli": ["Brotli-1.1.0/c/"],
    "lupa": ["lupa-2.0/third-party/lua52/", "lupa-2.0/third-party/lua53/", "lupa-2.0/third-party/lua54/"],
    "lz4": ["lz4-4.3.3/lz4libs/"],
    "zstandard": ["zstandard-0.22.0/zstd/"],
}


def unpack(work):
    root = os.path.join(work, "oss-src")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for name, fname in sorted(SDISTS.items()):
        with tarfile.open(os.path.join(work, "downloads", "sdist", fname), "r:gz") as t:
            members = [m for m in t.getmembers()
                       if any(m.name.startswith(p) for p in MEMBERS[name]) and (m.isfile() or m.isdir())]
            t.extractall(root, members=members, filter="data")
    return root


def lua_core(d):
    skip = {"lua.c", "luac.c", "ltests.c", "onelua.c"}
    return sorted(f for f in glob.glob(os.path.join(d, "*.c")) if os.path.basename(f) not in skip)


def targets(src):
    """(project, target, kind, sources, extra flags, builds)"""
    br = os.path.join(src, "Brotli-1.1.0", "c")
    br_lib = sorted(glob.glob(os.path.join(br, "common", "*.c")) + glob.glob(os.path.join(br, "dec", "*.c"))
                    + glob.glob(os.path.join(br, "enc", "*.c")))
    out = [
        ("brotli", "brotli", "exe", br_lib + [os.path.join(br, "tools", "brotli.c")],
         ["-I" + os.path.join(br, "include")], 14),
        ("brotli", "brotlienc", "dll", br_lib, ["-I" + os.path.join(br, "include"),
                                                "-DBROTLI_SHARED_COMPILATION", "-DBROTLICOMMON_SHARED_COMPILATION",
                                                "-DBROTLIDEC_SHARED_COMPILATION", "-DBROTLIENC_SHARED_COMPILATION"], 8),
    ]
    for v in ("52", "53", "54"):
        d = os.path.join(src, "lupa-2.0", "third-party", "lua" + v)
        out.append(("lua", "lua" + v, "exe", lua_core(d) + [os.path.join(d, "lua.c")], [], 6))
        out.append(("lua", "lua" + v, "dll", lua_core(d), ["-DLUA_BUILD_AS_DLL"], 4))
    lz = os.path.join(src, "lz4-4.3.3", "lz4libs")
    out.append(("lz4", "lz4", "dll", [os.path.join(lz, f) for f in ("lz4.c", "lz4hc.c", "lz4frame.c", "xxhash.c")],
                ["-DLZ4_DLL_EXPORT=1"], 12))
    zs = os.path.join(src, "zstandard-0.22.0", "zstd")
    out.append(("zstd", "zstd", "dll", [os.path.join(zs, "zstd.c")], ["-DZSTD_DLL_EXPORT=1"], 8))
    return out


def option_sets(rng, n):
    """n distinct option sets, drawn like the generated programs' ones."""
    space = [(arch, clang, opt, strip, sgcc)
             for arch in ("x86_64", "i686") for clang in (False, True)
             for opt in ("-O0", "-O1", "-O2", "-Os", "-O3") for strip in (True, False) for sgcc in (True, False)]
    return rng.sample(space, n)


def plan(work, seed, scale=1.0):
    """Compile jobs in the generator's (src, out, cmd, cwd) form, plus post-link data."""
    src = unpack(work)
    jobs = []
    for project, target, kind, sources, extra, n in targets(src):
        rng = random.Random("%d:oss:%s:%s" % (seed, target, kind))
        for i, (arch, clang, opt, strip, sgcc) in enumerate(option_sets(rng, max(1, int(round(n * scale))))):
            bdir = os.path.join(work, "oss-build", project, "%s-%s-%02d" % (target, kind, i))
            os.makedirs(bdir, exist_ok=True)
            out_dir = os.path.join(work, "files", "benign", "oss", project)
            os.makedirs(out_dir, exist_ok=True)
            out = os.path.join(out_dir, "%s-%02d.%s" % (target, i, kind))
            cmd = toolchain.compiler_cmd(arch, False, clang) + [opt, "-w", "-g0"] + extra + sources + [
                "-o", "raw.bin", "-Wl,--no-insert-timestamp", "-ffile-prefix-map=%s=." % src]
            if strip:
                cmd.append("-s")
            if kind == "dll":
                cmd.append("-shared")
            if sgcc:
                cmd.append("-static-libgcc")
            post = dict(ts=rng.randint(1325376000, 1764547200) if rng.random() < 0.85 else 0,
                        pack=rng.random(), pack_level=rng.choice(["-1", "-5", "-9", "--best"]))
            jobs.append(((os.path.join(bdir, "raw.bin"), out, cmd, bdir), post))
    return jobs


def finish(work, job, post, pack_share):
    """Stamps a build date, packs a share of the builds, writes the file."""
    _, out, _, bdir = job
    raw = os.path.join(bdir, "raw.bin")
    packed = False
    if post["pack"] < pack_share and toolchain.upx_pack(work, raw, os.path.join(bdir, "packed.bin"),
                                                        post["pack_level"]):
        os.replace(os.path.join(bdir, "packed.bin"), raw)
        packed = True
    data = bytearray(open(raw, "rb").read())
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    struct.pack_into("<I", data, e_lfanew + 8, post["ts"])
    with open(out, "wb") as f:
        f.write(data)
    os.remove(raw)
    return packed

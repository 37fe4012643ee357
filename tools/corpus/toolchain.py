"""The two MinGW-w64 toolchains and the packer, shared by the generated
programs and the open-source builds.

GCC with GNU ld (linker version 2.40) and clang 14 with lld (linker version
14.0) both target the same mingw-w64 sysroot, so a file's toolchain says
nothing about its class. The packer is bullseye's upx-ucl, unpacked by the
fetch stage below WORK/tools/upx.
"""
import glob
import os
import subprocess


def gcc_lib_dir(arch):
    # clang finds the mingw-w64 sysroot itself but not GCC's libgcc.
    dirs = sorted(glob.glob("/usr/lib/gcc/%s-w64-mingw32/*-win32" % arch))
    if not dirs:
        raise SystemExit("generate: no GCC library folder for %s-w64-mingw32" % arch)
    return dirs[-1]


def compiler_cmd(arch, cpp, clang):
    """The compiler driver for one build; clang only for C."""
    if clang and not cpp:
        return ["clang-14", "--target=%s-w64-mingw32" % arch, "-fuse-ld=lld-14", "-L" + gcc_lib_dir(arch)]
    return ["%s-w64-mingw32-%s" % (arch, "g++" if cpp else "gcc")]


def upx_path(work):
    return os.path.join(work, "tools", "upx", "usr", "bin", "upx-ucl")


def check_upx(work):
    exe = upx_path(work)
    if not os.access(exe, os.X_OK):
        raise SystemExit("generate: %s is missing; run the fetch stage" % exe)


def upx_pack(work, src, dst, level):
    """Packs src into dst; False when the packer declines the file."""
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(work, "tools", "upx", "usr", "lib", "x86_64-linux-gnu"))
    if os.path.exists(dst):
        os.remove(dst)
    r = subprocess.run([upx_path(work), "-q", "-q", "-q", level, "-o", dst, src], env=env,
                       capture_output=True)
    if r.returncode != 0:
        if os.path.exists(dst):
            os.remove(dst)
        return False
    return True

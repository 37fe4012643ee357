"""Hostile images and the odd-PE corpus, each scanned in Solo mode: the run
ends normally (exit 0 or 1, one well-formed result line or none, nothing from
the sanitizers) and its peak memory stays under 1 GiB. Wall times are
recorded (printed and kept as test properties) but never asserted; see
`hostile.py --measure` for the table in docs/robustness.md."""
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import hostile as H
from conftest import CORPUS_ODD

MEMORY_LIMIT = 1 << 30
GENERATOR = Path(H.__file__).resolve()


@pytest.fixture(scope="session")
def sanitized(qv_bin):
    return H.is_sanitized(qv_bin)


@pytest.fixture(scope="session")
def timeout(sanitized):
    # Hang detection only, far above the figures measured for the release build.
    return 900 if sanitized else 120


@pytest.fixture(scope="session")
def hostile_dir(sanitized, tmp_path_factory):
    """Every image, built once per session. The 100 MiB images shrink to
    8 MiB under the sanitizer build. Built by a child process, so that this
    process never holds them."""
    d = tmp_path_factory.mktemp("hostile")
    big = H.SMALL_BIG_SIZE if sanitized else H.BIG_SIZE
    subprocess.run([sys.executable, str(GENERATOR), str(d), "--big-size", str(big)], check=True,
                   timeout=600)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def scan(qv_bin, path, timeout, *flags):
    return H.run_measured([qv_bin, "--solo", "-s", *flags, str(path)], timeout)


def judge(record_property, label, path, rc, out, err, secs, rss):
    print(f"{label}: {secs:.2f} s, peak RSS {rss / (1 << 20):.1f} MiB")
    record_property("seconds", f"{secs:.3f}")
    record_property("peak_rss_bytes", rss)
    problems = H.check_single(path, rc, out, err)
    assert not problems, f"{label}: {problems}\n{err[-3000:]}"
    assert rss < MEMORY_LIMIT, f"{label}: peak RSS {rss} bytes"


@pytest.mark.parametrize("name", [*H.CATALOGUE, "oversize_plus1"])
def test_hostile_image(qv_bin, hostile_dir, timeout, record_property, name):
    path = hostile_dir / f"{name}.exe"
    judge(record_property, name, path, *scan(qv_bin, path, timeout))


def garbage_env(sanitized, byte):
    """Environment in which fresh heap memory holds `byte` instead of zeros."""
    env = dict(os.environ)
    if sanitized:
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               f":malloc_fill_byte={byte}:max_malloc_fill_size={1 << 30}").lstrip(":")
    else:
        env["MALLOC_PERTURB_"] = str(byte)
    return env


# A threshold of 0 flags every scored file, so each one below 0.999 also goes
# through the signed-file test and its second parse of the image. Two runs
# whose fresh heap memory holds different bytes must agree: a value read from
# memory that the parse never wrote would differ.
@pytest.mark.parametrize("name", list(H.SMALL))
def test_hostile_image_signed_file_path_and_stale_memory(qv_bin, hostile_dir, sanitized, timeout,
                                                         tmp_path, record_property, name):
    path = hostile_dir / f"{name}.exe"
    dumps = []
    for byte in (0x11, 0xEE):
        dump = tmp_path / f"dump_{byte}.bin"
        rc, out, err, secs, rss = H.run_measured(
            [qv_bin, "--solo", "-s", "-t", "0", "--dump-features", str(dump), str(path)], timeout,
            env=garbage_env(sanitized, byte))
        judge(record_property, f"{name} -t 0", path, rc, out, err, secs, rss)
        dumps.append((out, dump.read_bytes() if dump.exists() else b""))
    assert len(dumps[0][1]) == 10_272 and dumps[0] == dumps[1]


@pytest.mark.parametrize("flags", [(), ("-t", "0")], ids=["default", "t0"])
def test_truncated_headers(qv_bin, hostile_dir, sanitized, timeout, record_property, flags):
    d = hostile_dir / H.TRUNCATED_DIR
    rc, out, err, secs, rss = H.run_measured([qv_bin, "--solo", "-s", *flags, str(d)], timeout,
                                             env=garbage_env(sanitized, 0x11))
    again = H.run_measured([qv_bin, "--solo", "-s", *flags, str(d)], timeout,
                           env=garbage_env(sanitized, 0xEE))
    assert again[:2] == (rc, out), "results depend on stale heap contents"
    print(f"{len(list(d.iterdir()))} truncated images: {secs:.2f} s, peak RSS "
          f"{rss / (1 << 20):.1f} MiB")
    record_property("seconds", f"{secs:.3f}")
    problems = H.check_directory(d, rc, out, err)
    if problems and (rc is None or rc < 0 or rc > 1):
        # Name the images that fail on their own.
        culprits = []
        for p in sorted(d.iterdir()):
            one = H.check_single(p, *scan(qv_bin, p, timeout, *flags)[:3])
            if one:
                culprits.append((p.name, one))
                if len(culprits) >= 10:
                    break
        problems.append(f"failing on their own: {culprits}")
    assert not problems, f"{problems[:20]}\n{err[-3000:]}"
    assert rss < MEMORY_LIMIT


def test_corpus_odd_each_file(qv_bin, sanitized, timeout, record_property):
    if not CORPUS_ODD.is_dir():
        pytest.skip("odd-PE corpus absent")
    files = sorted(p for p in CORPUS_ODD.iterdir() if p.is_file())
    lines = []

    def one(p):
        rc, out, err, secs, rss = H.run_measured([qv_bin, "--solo", "-s", "-t", "0", str(p)],
                                                 timeout, env=garbage_env(sanitized, 0x11))
        lines.extend(out.splitlines())
        return p, H.check_single(p, rc, out, err), secs, rss, err

    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        results = list(pool.map(one, files))
    slowest = max(results, key=lambda r: r[2])
    fattest = max(results, key=lambda r: r[3])
    print(f"{len(files)} files; slowest {slowest[0].name} {slowest[2]:.2f} s; "
          f"highest peak RSS {fattest[0].name} {fattest[3] / (1 << 20):.1f} MiB")
    record_property("slowest_seconds", f"{slowest[2]:.3f}")
    record_property("highest_peak_rss_bytes", fattest[3])
    failed = [(p.name, problems, err[-1000:]) for p, problems, _, _, err in results if problems]
    assert not failed, failed[:10]
    assert fattest[3] < MEMORY_LIMIT, fattest[0]
    # One run over the whole folder, with other stale heap contents, agrees.
    rc, out, err, _, _ = H.run_measured([qv_bin, "--solo", "-s", "-t", "0", str(CORPUS_ODD)],
                                        timeout, env=garbage_env(sanitized, 0xEE))
    assert rc in (0, 1) and sorted(out.splitlines()) == sorted(lines), err[-3000:]

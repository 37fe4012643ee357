"""The model pipeline's batch extractor against the scanner: it must keep
exactly the files the scanner scores, and each row must be the scanner's
own feature dump of that file, byte for byte."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import CORPUS, CORPUS_ODD, pe_stub

FEATURE_BYTES = 2568 * 4


@pytest.fixture(scope="session")
def batch_bin(qv_bin):
    path = Path(qv_bin).parent / "tools" / "batch_extract"
    if not os.access(path, os.X_OK):
        pytest.skip("batch_extract is not built next to the scanner")
    return path


def test_rows_are_the_scanners_dumps(tmp_path, run, batch_bin):
    d = tmp_path / "files"
    d.mkdir()
    # The gates' edges, then real and odd images.
    files = [
        pe_stub(d / "at_min.exe", 64),
        pe_stub(d / "below_min.exe", 63),
        pe_stub(d / "mz_only.exe", 2),
        d / "empty.exe",
        d / "zm.exe",
        d / "over_limit.exe",
    ]
    files[3].write_bytes(b"")
    files[4].write_bytes(b"ZM" + b"\0" * 200)
    with open(files[5], "wb") as f:  # sparse: nothing of it is read
        f.write(b"MZ")
        f.truncate(104857601)
    files += sorted(CORPUS.glob("*.exe"))[:4] + sorted(CORPUS.glob("*.dll"))[:2]
    files += sorted(p for p in CORPUS_ODD.glob("*") if p.is_file())[:12]

    listing = tmp_path / "list.tsv"
    listing.write_text("path\tsha256\tlabel\tsource\n" +
                       "".join(f"{p}\tx\t0\ttest\n" for p in files))
    matrix, index = tmp_path / "m.f32", tmp_path / "i.tsv"
    r = subprocess.run([batch_bin, "-j", "2", listing, matrix, index], capture_output=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    kept = [line.split("\t")[0] for line in index.read_text().splitlines()[1:]]

    # The scanner prints a result with a digest for every file it scores.
    results = map(json.loads, run("--solo", "-j", *files, timeout=300).stdout.splitlines())
    scored = [o["file"] for o in results if "sha256" in o]
    assert kept == scored
    assert str(files[0]) in kept and str(files[1]) not in kept
    assert b"1 over 100 MiB" in r.stderr

    rows = matrix.read_bytes()
    assert len(rows) == len(kept) * FEATURE_BYTES
    dump = tmp_path / "dump.f32"
    for k, path in enumerate(kept):
        run("--solo", "-q", "--dump-features", dump, path)
        assert dump.read_bytes() == rows[k * FEATURE_BYTES:(k + 1) * FEATURE_BYTES], path

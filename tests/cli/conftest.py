"""Shared fixtures for the command-line tests: the binary under test, a runner,
tiny file fixtures and hand-written LightGBM text models with known scores."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

from verdict_server import feature_texts, make_pe

REPO = Path(__file__).resolve().parents[2]
SHARED = REPO.parent / "shared"
CORPUS = SHARED / "corpus"
CORPUS_ODD = SHARED / "corpus-odd"

RED_MAL = "\033[1;31m[MALICIOUS]\033[0m "
YELLOW_SUS = "\033[1;33m[SUSPICIOUS]\033[0m "
ERASE = "\r\033[2K"


def strict_json(line):
    """Parses one JSON line; NaN and Infinity, which JSON has not, are refused."""
    def reject(word):
        raise ValueError(f"not JSON: {word}")
    return json.loads(line, parse_constant=reject)


def lose_root_bypass():
    """Command prefix that takes root's permission bypass away, so that mode
    bits count: () when not root, None when that is impossible here."""
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    if not setpriv:
        return None
    return (setpriv, "--bounding-set=-dac_override,-dac_read_search")


@pytest.fixture
def mode_bits_count():
    """The lose_root_bypass prefix; skips where root cannot give the bypass up."""
    prefix = lose_root_bypass()
    if prefix is None:
        pytest.skip("running as root without setpriv")
    return prefix


@pytest.fixture(scope="session")
def qv_bin():
    path = os.environ.get("QUORVANE_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("QUORVANE_BIN does not name the built quorvane executable")
    return os.path.abspath(path)


def private_tmp(script, mount_opts="", cwd=None, timeout=300):
    """Runs a shell script in a private mount namespace with a fresh tmpfs on
    /tmp, so that temporary-file checks see only this run's files. The script
    starts in cwd, which stays reachable after the mount even when it lies
    under the old /tmp, so it names its files relative to it."""
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare:
        pytest.skip("needs root and unshare for a private /tmp")
    # The new /tmp would hide a scanner (and its LightGBM) built under /tmp.
    if os.path.realpath(os.environ.get("QUORVANE_BIN", "")).startswith("/tmp/"):
        pytest.skip("the scanner lies under /tmp, which a private /tmp would hide")
    script = f"mount -t tmpfs {mount_opts} qvtmp /tmp || {{ echo NOMOUNT; exit 0; }}\n{script}"
    r = subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c", script],
                       capture_output=True, timeout=timeout, cwd=cwd)
    if r.stdout.startswith(b"NOMOUNT") or r.stderr.startswith(b"unshare:"):
        pytest.skip("cannot mount a private /tmp here")
    return r


@pytest.fixture(scope="session")
def run(qv_bin):
    """run(*args, cwd=None, timeout=120, prefix=()) -> CompletedProcess (text)."""

    def _run(*args, cwd=None, timeout=120, prefix=(), **kw):
        # Bytes, decoded here: text mode would turn the progress line's
        # carriage returns into line feeds.
        r = subprocess.run([*prefix, qv_bin, *map(str, args)], cwd=cwd, capture_output=True,
                           timeout=timeout, stdin=subprocess.DEVNULL, **kw)
        r.stdout = r.stdout.decode("utf-8", "surrogateescape")
        r.stderr = r.stderr.decode("utf-8", "surrogateescape")
        return r

    return _run


def pe_stub(path: Path, size: int = 64, fill: bytes = b"\0") -> Path:
    """Passes the PE gate (MZ and at least 64 bytes) without being a real image."""
    body = (fill * size)[: max(size - 2, 0)]
    path.write_bytes(b"MZ" + body)
    return path


def write_files(directory, names):
    """Small valid PE images, distinct per file, under the given names (or
    f0.exe, f1.exe... for a count); returns their paths."""
    if isinstance(names, int):
        names = [f"f{i}.exe" for i in range(names)]
    paths = []
    for i, name in enumerate(names):
        p = directory / name
        p.write_bytes(make_pe(seed=i + 1))
        paths.append(p)
    return paths


@pytest.fixture
def stubs(tmp_path):
    """Two gate-passing files and one that is not PE, in a fresh directory."""
    d = tmp_path / "files"
    d.mkdir()
    a = pe_stub(d / "a.exe", 64)
    b = pe_stub(d / "b.exe", 300, b"\x41")
    n = d / "notpe.txt"
    n.write_bytes(b"hello world\n" * 10)
    return a, b, n


def model_text(leaf: float = 0.0, features: int = 2568, objective: str = "regression",
               trees: int = 1, chains=None) -> str:
    """A LightGBM v4 text model. By default every prediction is exactly `leaf`
    (one single-leaf tree, then trees that add 0). `chains` gives the trees
    instead, each (feature, thresholds, leaves): a chain of splits on one
    feature, whose leaf j takes the values above thresholds[j - 1] up to
    thresholds[j]. The model's output is the sum of the trees' leaves."""
    if chains is None:
        chains = [(0, [], [leaf])] + [(0, [], [0])] * (trees - 1)
    lines = ["tree", "version=v4", "num_class=1", "num_tree_per_iteration=1", "label_index=0",
             f"max_feature_idx={features - 1}", f"objective={objective}",
             "feature_names=" + " ".join(f"Column_{i}" for i in range(features)),
             "feature_infos=" + " ".join("none" for _ in range(features)), ""]

    def row(values):
        return " ".join(map(str, values))

    for t, (feature, thresholds, leaves) in enumerate(chains):
        m = len(thresholds)
        assert len(leaves) == m + 1 and list(thresholds) == sorted(set(thresholds))
        # Node i sends values up to thresholds[i] to leaf i (child ~i), the
        # rest on to node i + 1; the last node's right child is leaf m.
        lines += [f"Tree={t}", f"num_leaves={m + 1}", "num_cat=0",
                  "split_feature=" + row([feature] * m), "split_gain=" + row([1] * m),
                  "threshold=" + row(repr(float(x)) for x in thresholds),
                  "decision_type=" + row([0] * m), "left_child=" + row(-i - 1 for i in range(m)),
                  "right_child=" + row(list(range(1, m)) + [-m - 1] if m else []),
                  "leaf_value=" + row(leaves), "leaf_weight=" + row([1] * (m + 1) if m else []),
                  "leaf_count=" + row([1] * (m + 1)), "internal_value=" + row([0] * m),
                  "internal_weight=" + row([0] * m), "internal_count=" + row([1] * m),
                  "is_linear=0", "shrinkage=1", "", ""]
    lines += ["end of trees", ""]
    return "\n".join(lines)


def feature_dump(path) -> list:
    """The scanner's --dump-features vector of one file (a Solo run with a
    one-leaf model, so that nothing waits on the embedded model): the 2568
    float32 values, as Python floats."""
    with tempfile.TemporaryDirectory() as d:
        model, dump = Path(d) / "model.txt", Path(d) / "dump.f32"
        model.write_text(model_text(0.0))
        subprocess.run([os.environ["QUORVANE_BIN"], "--solo", "-m", str(model), "--dump-features",
                        str(dump), str(path)], capture_output=True, timeout=300,
                       stdin=subprocess.DEVNULL)
        data = dump.read_bytes()
    assert len(data) == 10272, path
    return list(struct.unpack("<2568f", data))


def assert_features_are_the_dump(request, path):
    """The request's feature numbers are the file's feature dump, value by
    value, each printed as "%.6f"."""
    texts = feature_texts(request["raw"])
    want = ["%.6f" % v for v in feature_dump(path)]
    assert texts is not None and len(texts) == 2568, path
    wrong = [i for i, (t, w) in enumerate(zip(texts, want)) if t != w]
    assert not wrong, (path, [(i, texts[i], want[i]) for i in wrong[:10]], len(wrong))


@pytest.fixture
def make_model(tmp_path):
    """make_model(leaf, **kw) -> path of a model file scoring every file `leaf`."""

    def _make(leaf, **kw):
        p = tmp_path / f"model_{len(list(tmp_path.glob('model_*')))}.txt"
        p.write_text(model_text(leaf, **kw))
        return p

    return _make


def manifest_rows():
    """Rows of the corpus manifest as dicts; empty when the corpus is absent."""
    m = CORPUS / "MANIFEST.tsv"
    if not m.is_file():
        return []
    lines = m.read_text().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:] if line.strip()]


@pytest.fixture(scope="session")
def corpus():
    if not CORPUS.is_dir():
        pytest.skip("shared corpus absent")
    return CORPUS


@pytest.fixture(scope="session")
def signed_pe(corpus):
    for row in manifest_rows():
        kinds = row.get("kind", "").split(",")
        if "signed" in kinds and "efi" not in kinds and (corpus / row["name"]).is_file():
            return corpus / row["name"]
    pytest.skip("no signed PE file in the corpus")


@pytest.fixture(scope="session")
def unsigned_pe(corpus):
    for row in manifest_rows():
        kinds = row.get("kind", "").split(",")
        if "signed" not in kinds and "exe" in kinds and (corpus / row["name"]).is_file():
            return corpus / row["name"]
    pytest.skip("no unsigned PE file in the corpus")

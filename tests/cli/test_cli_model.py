"""Model loading: the embedded model, "-m" files, the temporary model file."""
import subprocess
import zlib

import pytest

from conftest import REPO, model_text, private_tmp

ASSET = REPO / "assets" / "model_compressed.bin"


@pytest.fixture(scope="session")
def asset_iterations():
    if not ASSET.is_file():
        pytest.skip("model asset absent")
    text = zlib.decompress(ASSET.read_bytes()).decode()
    return sum(1 for line in text.splitlines() if line.startswith("Tree="))


def test_embedded_model_messages(run, stubs, asset_iterations):
    r = run("--solo", "-v", "-j", stubs[0])
    assert r.returncode in (0, 1)
    lines = r.stdout.splitlines()
    assert lines[:4] == ["Loading embedded model...",
                         f"Embedded model loaded ({asset_iterations} iterations)",
                         "Threshold: 0.955150", ""]
    assert lines[4].startswith('{"file":')
    assert "[LightGBM]" not in r.stdout


def test_model_file_messages(run, stubs, make_model):
    m = make_model(0.5, trees=3)
    r = run("--solo", "-v", m, "-m", m, stubs[0])  # the model file is also scanned: not PE
    assert r.stdout == (f"Model loaded: {m} (3 iterations)\nThreshold: 0.955150\n\n"
                        f"[BENIGN] {stubs[0]} (score: 0.500000)\n")


def split_model_text(feature, features=2568):
    """A model whose one tree splits on `feature` (left 0.1, right 0.9)."""
    head = model_text(0.5, features=features).split("Tree=0")[0]
    return head + "\n".join([
        "Tree=0", "num_leaves=2", "num_cat=0", f"split_feature={feature}", "split_gain=1",
        "threshold=0.5", "decision_type=2", "left_child=-1", "right_child=-2",
        "leaf_value=0.1 0.9", "leaf_weight=1 1", "leaf_count=1 1", "internal_value=0",
        "internal_weight=1", "internal_count=2", "is_linear=0", "shrinkage=1", "", "",
        "end of trees", ""])


# Models LightGBM itself loads but that do not fit the 2568-value vector.
MISFIT = {
    "features_3000": model_text(0.5, features=3000),
    "features_100": model_text(0.5, features=100),
    "split_2568": split_model_text(2568),
    "split_3000": split_model_text(3000),
    "split_huge": split_model_text(100000000),  # read far outside the vector
    "split_negative": split_model_text(-1),
}


def test_last_feature_splits(run, stubs, tmp_path):
    m = tmp_path / "m.txt"
    m.write_text(split_model_text(2567))
    r = run("--solo", "-s", "-m", m, stubs[0])
    assert (r.returncode, r.stdout) == (0, f"[BENIGN] {stubs[0]} (score: 0.100000)\n"), r.stderr


@pytest.mark.parametrize("kind", ["missing", "not_a_model", "directory", "multiclass", *MISFIT])
def test_bad_model_file(run, stubs, tmp_path, kind):
    path = tmp_path / kind
    if kind in MISFIT:
        path.write_text(MISFIT[kind])
    elif kind == "not_a_model":
        path.write_bytes(b"MZ\0\0 this is no model\n" * 20)
    elif kind == "directory":
        path.mkdir()
    elif kind == "multiclass":
        path.write_text(model_text(0.5).replace("num_class=1", "num_class=3")
                        .replace("num_tree_per_iteration=1", "num_tree_per_iteration=3"))
    r = run("--solo", "-m", path, stubs[0])
    assert r.returncode == 2 and r.stdout == ""
    assert "Quorvane v" not in r.stderr  # no banner
    err = r.stderr
    assert "Error loading model: " in err
    assert err.endswith(f"Error: Failed to load model from '{path}'\n")
    assert err.index("Error loading model: ") < err.index("Error: Failed to load model")


def test_server_only_ignores_model(run, tmp_path):
    r = run("--server-only", "-v", "-m", tmp_path / "missing.txt", tmp_path / "nothing")
    assert r.returncode == 0
    assert r.stdout == "Threshold: 0.955150\n\n"


def test_temp_model_file_is_private_and_removed(qv_bin):
    # A planted file and symlink at the old fixed name stay untouched; ten
    # runs at once all load; nothing of ours is left behind.
    script = f"""
        set -e
        echo keep > /tmp/victim
        ln -s /tmp/victim /tmp/pe_scanner_model.tmp
        mkdir /tmp/w
        printf MZ >/tmp/w/a.exe
        head -c 62 /dev/zero >>/tmp/w/a.exe
        pids=""
        for i in 0 1 2 3 4 5 6 7 8 9; do
          "{qv_bin}" --solo /tmp/w/a.exe >/tmp/out.$i 2>/tmp/err.$i & pids="$pids $!"
        done
        fails=0
        for p in $pids; do wait $p || [ $? -eq 1 ] || fails=$((fails+1)); done
        echo "fails=$fails"
        cat /tmp/victim
        cat /tmp/out.* | grep -c "^.*/tmp/w/a.exe$"
        rm -rf /tmp/out.* /tmp/err.* /tmp/w
        ls -A /tmp
    """
    r = private_tmp(script)
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr.decode()
    assert out.splitlines() == ["fails=0", "keep", "10",
                                "pe_scanner_model.tmp", "victim"], out


@pytest.mark.parametrize("mount,message", [
    ("-o ro", "Error creating temp model file: /tmp/pe_scanner_model.tmp"),
    ("-o size=8k", "Error creating temp model file: /tmp/pe_scanner_model.tmp."),
])
def test_temp_model_file_failures(qv_bin, stubs, mount, message):
    script = f"""
        "{qv_bin}" --solo "{stubs[0]}"; echo "rc=$?"
        ls -A /tmp
    """
    r = private_tmp(script, mount)
    err = r.stderr.decode()
    assert r.stdout.decode() == "rc=2\n"  # nothing scanned, no file left behind
    assert message in err
    assert err.endswith("Error: Failed to load embedded model\n")


def test_damaged_embedded_stream(qv_bin, stubs, tmp_path):
    if not ASSET.is_file():
        pytest.skip("model asset absent")
    asset = ASSET.read_bytes()
    exe = bytearray(open(qv_bin, "rb").read())
    at = exe.find(asset[:4096])
    assert at >= 0, "asset bytes not found in the executable"
    mid = at + len(asset) // 2
    exe[mid] ^= 0xFF
    bad = tmp_path / "quorvane_damaged"
    bad.write_bytes(bytes(exe))
    bad.chmod(0o755)
    r = subprocess.run([bad, "--solo", stubs[0]], capture_output=True, timeout=120)
    assert r.returncode == 2 and r.stdout == b""
    assert r.stderr.decode().endswith(
        "Error decompressing embedded model (zlib error: -3)\nError: Failed to load embedded model\n")

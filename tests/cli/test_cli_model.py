"""Model loading and scoring: the embedded model, "-m" files, the temporary
model file, and the vector as the model sees it."""
import os
import random
import re
import subprocess
import sys
import zlib

import pytest

import hostile as H
from conftest import CORPUS, REPO, model_text, private_tmp, strict_json
from verdict_server import closed_port, make_pe

ASSET = REPO / "assets" / "model_compressed.bin"

# The embedded model's printed score of a few ../shared/corpus files. A change
# of the vector's order, of the prediction call or of the model asset shows
# here; a deliberate retrain updates this table in the same commit. The
# values for the model of a build: python3 tests/cli/test_cli_model.py build/quorvane
EMBEDDED_SCORES = {
    "win32-loader__win32-loader.exe": "0.240790",
    "fonts-wine__coure.fon": "0.244826",
    "electron+windows-sign__signtool.exe": "0.008587",
    "node-windows__winsw.exe": "0.001235",
    "libmono-system-numerics4.0-cil__System.Numerics.dll": "0.023952",
    "node-pty__win32-arm64__conpty__conpty.dll": "0.003364",
    "node-windows__sudo.exe": "0.001003",
    "innosetup-compiler__ISCrypt.dll": "0.024688",
    "golang-1.19-src__gcc-amd64-mingw-exec": "0.439302",
}

# Images for the split model below, in the order of the value tuples.
SPLIT_IMAGES = {
    "plain.exe": lambda: make_pe(seed=1),
    "rwx.exe": lambda: make_pe(seed=2, text_flags=0xE0000020),  # writable code
    "full32.exe": lambda: H.full_image(False)[0],
    "full64.exe": lambda: H.full_image(True)[0],
    "stub.exe": lambda: b"MZ" + bytes(62),  # passes the PE gate, parses as nothing
}
# One feature of each of seven groups, with its value in each image above.
SPLIT_FEATURES = [
    (0, "general: file size", (1024, 1024, 12288, 12288, 64)),
    # The share of window bytes with high nibble 0 in windows of entropy row
    # 11: 515 of the 1,024 bytes of the small images' one window, 1,056 of
    # the 22,528 bytes of the 12 KiB images' eleven windows.
    (439, "byte entropy: row 11, high nibble 0",
     (515 / 1024, 515 / 1024, 1056 / 22528, 1056 / 22528, 0)),
    (519, "strings: number of printable runs", (15, 15, 20, 20, 0)),
    (701, "header: machine code (I386 1, AMD64 32)", (1, 1, 1, 32, 0)),
    (770, "section: number of sections", (1, 1, 3, 3, 0)),
    (1513, "imports: bin of kernel32.dll:CreateFileW", (0, 0, 1, 1, 0)),
    (2547, "warnings: suspicious section flags", (0, 1, 0, 0, 0)),
]
# The split model's score of each image: digit k (units, then the decimals)
# is 1 + the rank of the image's value of feature k among that feature's
# distinct values, and 9 for a value that is none of them.
SPLIT_SCORES = {"plain.exe": "2.322211", "rwx.exe": "2.322212", "full32.exe": "3.232321",
                "full64.exe": "3.233321", "stub.exe": "1.111111"}


def split_model_text():
    """One tree per feature of SPLIT_FEATURES, each a chain of splits that
    gives a value exactly equal to one of the listed values (as float32) its
    digit, and any other value the digit 9."""
    chains = []
    for k, (index, _what, values) in enumerate(SPLIT_FEATURES):
        thresholds, leaves = [], [9]
        for rank, v in enumerate(sorted(set(values))):
            # (below, v] holds v and no other float32 value.
            below = v - abs(v) * 2.0 ** -25 if v else -1e-30
            thresholds += [below, v]
            leaves += [rank + 1, 9]
        chains.append((index, thresholds, [float(f"{d}e-{k}") for d in leaves]))
    return model_text(chains=chains)


@pytest.fixture(scope="session")
def asset_iterations():
    if not ASSET.is_file():
        pytest.skip("model asset absent")
    text = zlib.decompress(ASSET.read_bytes()).decode()
    return sum(1 for line in text.splitlines() if line.startswith("Tree="))


def printed_scores(stdout):
    """{file base name: score as printed} of the JSON lines of a run."""
    return {os.path.basename(strict_json(line)["file"]): re.search(r'"score":([^,]*),', line)[1]
            for line in stdout.splitlines()}


def test_embedded_model_scores(run, corpus):
    names = [n for n in EMBEDDED_SCORES if (corpus / n).is_file()]
    if not names:
        pytest.skip("none of the pinned corpus files is present")
    r = run("--solo", "-j", *(corpus / n for n in names), timeout=300)
    assert printed_scores(r.stdout) == {n: EMBEDDED_SCORES[n] for n in names}, r.stderr[-2000:]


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


def one_split_model_text(feature, features=2568):
    """A model whose one tree splits on `feature` (left 0.1, right 0.9)."""
    head = model_text(0.5, features=features).split("Tree=0")[0]
    return head + "\n".join([
        "Tree=0", "num_leaves=2", "num_cat=0", f"split_feature={feature}", "split_gain=1",
        "threshold=0.5", "decision_type=2", "left_child=-1", "right_child=-2",
        "leaf_value=0.1 0.9", "leaf_weight=1 1", "leaf_count=1 1", "internal_value=0",
        "internal_weight=1", "internal_count=2", "is_linear=0", "shrinkage=1", "", "",
        "end of trees", ""])


# Models LightGBM itself loads but that do not fit the 2568-value vector,
# each with the start of its reason for refusal.
NO_2568 = "the model does not take 2568 features"
SPLIT_FEATURE = "tree 0: split_feature does not hold one feature of 0 to 2567"
BUDGET = "tree 0: the model asks LightGBM to hold more than 704 MiB"
MISFIT = {
    "features_3000": (model_text(0.5, features=3000), NO_2568),
    "features_100": (model_text(0.5, features=100), NO_2568),
    "split_2568": (one_split_model_text(2568), SPLIT_FEATURE),
    "split_3000": (one_split_model_text(3000), SPLIT_FEATURE),
    "split_huge": (one_split_model_text(100000000), SPLIT_FEATURE),  # far outside the vector
    "split_negative": (one_split_model_text(-1), SPLIT_FEATURE),
}


def categorical_model_text(category_set, boundaries):
    """The one-split model with its split made categorical."""
    return (one_split_model_text(0).replace("num_cat=0", "num_cat=1")
            .replace("threshold=0.5", f"threshold={category_set}")
            .replace("decision_type=2", "decision_type=1")
            .replace("is_linear=0", f"cat_boundaries={boundaries}\ncat_threshold=1\nis_linear=0"))


# Trees whose indices LightGBM would follow outside their arrays (a crash) or
# round in a circle (a hang) while predicting.
MISFIT.update({
    "category_set_outside": (categorical_model_text(100000000, "0 1"),
                             "tree 0: a categorical split names a category set outside"),
    "category_bits_outside": (categorical_model_text(0, "0 100000000"),
                              BUDGET),
    "category_bits_missing": (categorical_model_text(0, "0 2"),
                              "tree 0: cat_threshold does not hold the words"),
    "leaf_outside": (one_split_model_text(0).replace("right_child=-2", "right_child=-100000000"),
                     "tree 0: a child list does not hold one child index per node"),
    "child_is_root": (one_split_model_text(0).replace("right_child=-2", "right_child=0"),
                      "tree 0: names a child node outside the tree"),
})


# A lone "=" as the last name: LightGBM cuts the line there and finds one
# name too few. The check counts the names and hands LightGBM names of its own.
ODD_NAMES = one_split_model_text(2567).replace(" Column_2567\nfeature_infos=", " =\nfeature_infos=")


# A split on the last feature, a categorical split (the file size is no
# member of its category set {0}, so the right leaf), and subnormal leaf
# values, which a random forest writes and which are only added up.
@pytest.mark.parametrize("text,score", [(one_split_model_text(2567), "0.100000"),
                                        (categorical_model_text(0, "0 1"), "0.900000"),
                                        (ODD_NAMES, "0.100000"),
                                        (one_split_model_text(0).replace(
                                            "leaf_value=0.1 0.9", "leaf_value=1e-310 5e-324"),
                                         "0.000000")],
                         ids=["last_feature", "categorical", "lone_equals_as_last_name",
                              "subnormal_leaf_values"])
def test_sound_split_models_score(run, stubs, tmp_path, text, score):
    m = tmp_path / "m.txt"
    m.write_text(text)
    r = run("--solo", "-s", "-m", m, stubs[0])
    assert (r.returncode, r.stdout) == (0, f"[BENIGN] {stubs[0]} (score: {score})\n"), r.stderr


SPLIT = one_split_model_text(0)


def reversed_chain_text(splits):
    """A model of one chain of `splits` splits on feature 2 (0 in a stub:
    each goes left), whose walk meets node 0, then the last node down to
    node 1, so that no split follows its parent in the arrays."""
    head = one_split_model_text(0).split("Tree=0")[0]
    node = [0] + list(range(splits - 1, 0, -1))  # the walk's nodes in order
    left, right = [0] * splits, [0] * splits
    for step, n in enumerate(node):
        left[n] = node[step + 1] if step + 1 < splits else -splits - 1
        right[n] = -step - 1

    def row(values):
        return " ".join(map(str, values))

    return head + "\n".join([
        "Tree=0", f"num_leaves={splits + 1}", "num_cat=0", "split_feature=" + row([2] * splits),
        "threshold=" + row([1] * splits), "left_child=" + row(left), "right_child=" + row(right),
        "leaf_value=" + row([0] * (splits + 1)), "is_linear=0", "", "end of trees", ""])
CHAIN = model_text(chains=[(0, [0.5, 1.5], [0.1, 0.2, 0.3])])  # two nodes: right_child=1 -3

BINARY = SPLIT.replace("objective=regression", "objective=binary sigmoid:1")
LINEAR = SPLIT.replace("is_linear=0", "is_linear=1\nleaf_const=0.5 0.25\nnum_features=1 1\n"
                       "leaf_features=7 2567\nleaf_coeff=0.5 2")
SIGMOID = "the binary objective's sigmoid parameter is not a number of 1e-30 to 1e30"
PER_ITERATION = "the model must have one tree per iteration"

# Crafted texts that crashed, hung or ballooned the scanner, loaded a model
# whose prediction read or wrote outside its arrays, or whose numbers
# LightGBM read otherwise than the check did.
CRAFTED = {
    # LightGBM jumps by the declared sizes, here far past the text.
    "tree_sizes_past_the_text": (SPLIT.replace("feature_infos=", "tree_sizes=1048576 1\nfeature_infos="),
                                 "tree_sizes does not match the trees"),
    # A division by zero, a negative count, three scores written into one.
    "trees_per_iteration_0": (SPLIT.replace("num_tree_per_iteration=1", "num_tree_per_iteration=0"),
                              PER_ITERATION),
    "trees_per_iteration_-1": (SPLIT.replace("num_tree_per_iteration=1", "num_tree_per_iteration=-1"),
                               PER_ITERATION),
    "trees_per_iteration_3": (SPLIT.replace("num_tree_per_iteration=1", "num_tree_per_iteration=3"),
                              PER_ITERATION),
    "multiclass_objective": (SPLIT.replace("objective=regression", "objective=multiclass num_class:3"),
                             "a multiclass objective gives one output per class"),
    "empty_objective": (SPLIT.replace("objective=regression", "objective="), "the objective is empty"),
    # Counts that sized arrays before anything in the text backed them.
    "leaves_2^40": (SPLIT.replace("num_leaves=2", "num_leaves=1099511627776"),
                    "tree 0: num_leaves is missing or not a count"),
    "leaves_1.5e9": (SPLIT.replace("num_leaves=2", "num_leaves=1500000000"),
                     BUDGET),
    # 4.4 million coefficients: over 700 MB for LightGBM.
    "coefficients_4.4m": (LINEAR.replace("num_features=1 1", "num_features=4400000 1"),
                          BUDGET),
    # Every file walks all 300,000 splits of the chain, out of order in a tree
    # too large to stay in the caches (5 steps each).
    "deep_chain": (reversed_chain_text(300000),
                   "tree 0: a prediction of the model may walk more than 1000000 steps"),
    # 1 to a reader that splits at tabs, 0 (the root: an endless walk) to LightGBM's.
    "tab_before_child": (CHAIN.replace("right_child=1 -3", "right_child=\t1 -3"),
                         "tree 0: a child list does not hold"),
    # Trees looked for anywhere in the text: quadratic in this line's length.
    "tree_words_in_a_line": (SPLIT.replace("Tree=0", "x=" + "Tree=" * 200000 + "\nTree=0", 1),
                             "a header line holds more than one '='"),
    "nul_byte": (SPLIT.replace("leaf_value=0.1 0.9", "leaf_value=0.1\0 0.9"),
                 "the model text holds a NUL byte"),
    "cut_before_end_of_trees": (SPLIT[:SPLIT.index("end of trees")],
                                'the text ends before "end of trees"'),
    # LightGBM reads the sigmoid as infinity (every score 1) and as 0.
    "sigmoid_read_as_infinity": (BINARY.replace("sigmoid:1", "sigmoid:1" + "0" * 400 + "e-400"),
                                 SIGMOID),
    "sigmoid_read_as_0": (BINARY.replace("sigmoid:1", "sigmoid:0." + "0" * 400 + "1e401"),
                          SIGMOID),
    # std::stod, LightGBM's reader of linear leaves, throws on a subnormal.
    "subnormal_coefficient": (LINEAR.replace("leaf_coeff=0.5 2", "leaf_coeff=1e-310 2"),
                              "tree 0: leaf_coeff does not hold the numbers"),
    "subnormal_constant": (LINEAR.replace("leaf_const=0.5 0.25", "leaf_const=0.5 1e-310"),
                           "tree 0: leaf_const does not hold one number per leaf"),
    # Normal, but its product with a feature below 1 (feature 7 is byte 0's
    # share of the file) is subnormal: slow on x86, in each of a leaf's
    # coefficients. Coefficients are 0 or at least 1e-250 in size.
    "coefficient_with_subnormal_products": (
        LINEAR.replace("leaf_coeff=0.5 2", "leaf_coeff=2.2250738585072014e-308 2"),
        "tree 0: leaf_coeff does not hold the numbers that num_features counts (finite, 0 or at "
        "least 1e-250 in size)"),
    "infinite_leaf_value": (SPLIT.replace("leaf_value=0.1 0.9", "leaf_value=0.1 -1e400"),
                            "tree 0: leaf_value does not hold num_leaves finite numbers"),
    # Overflows LightGBM's int reader.
    "label_index_int_min": (SPLIT.replace("label_index=0", "label_index=-2147483648"),
                            "label_index is missing or not an integer"),
}
MISFIT.update(CRAFTED)
FILE_KINDS = {
    "missing": "the file cannot be opened: No such file or directory",
    "not_a_model": "the model text holds a NUL byte",  # an image: NUL bytes
    "directory": "the model is not a regular file",
    "multiclass": "the model must have num_class=1",
    "dev_zero": "the model is not a regular file",
    "fifo": "the model is not a regular file",
    "sparse_2gib": "the model file is larger than 128 MiB",
}


@pytest.mark.parametrize("kind", [*FILE_KINDS, *MISFIT])
def test_bad_model_file(qv_bin, stubs, tmp_path, kind):
    # Refused before any file is scanned, at once (a FIFO is not waited on)
    # and in little memory (a device or a huge file is not read).
    path = tmp_path / kind
    if kind in MISFIT:
        path.write_text(MISFIT[kind][0])
    elif kind == "not_a_model":
        path.write_bytes(b"MZ\0\0 this is no model\n" * 20)
    elif kind == "directory":
        path.mkdir()
    elif kind == "multiclass":
        path.write_text(model_text(0.5).replace("num_class=1", "num_class=3")
                        .replace("num_tree_per_iteration=1", "num_tree_per_iteration=3"))
    elif kind == "dev_zero":
        path = "/dev/zero"
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "sparse_2gib":
        with open(path, "wb") as f:
            f.truncate(2 << 30)
    rc, out, err, _, rss = H.run_measured([qv_bin, "--solo", "-m", path, stubs[1]], timeout=30)
    assert rc == 2 and out == "", (rc, err[-2000:])
    assert "Quorvane v" not in err  # no banner
    why = MISFIT[kind][1] if kind in MISFIT else FILE_KINDS[kind]
    assert f"Error loading model: {why}" in err
    assert err.endswith(f"Error: Failed to load model from '{path}'\n")
    assert err.index("Error loading model: ") < err.index("Error: Failed to load model")
    if not H.is_sanitized(qv_bin):
        assert rss < 100 << 20, rss


def edited_models(text, count, seed):
    """`count` copies of a model text, each with one to three tokens of its
    header and tree lines replaced by numbers and words that once mattered."""
    words = ["0", "1", "-1", "2", "3", "2567", "2568", "-2", "1099511627776", "1500000000",
             "\t1", "nan", "inf", "1e309", "", "=", "Tree=", "x", "-0", "0.5", "\r",
             "4294967296", "-2147483649", "multiclass"]
    lines = text.split("\n")
    end = lines.index("end of trees")
    rng = random.Random(seed)
    for _ in range(count):
        edited = lines[:]
        for _ in range(rng.randint(1, 3)):
            j = rng.randrange(end)
            key, eq, value = edited[j].partition("=")
            if not eq:
                edited[j] = rng.choice(words)
                continue
            tokens = value.split(" ")
            tokens[rng.randrange(len(tokens))] = rng.choice(words + [str(rng.randint(-5, 99))])
            edited[j] = key + "=" + " ".join(tokens)
        yield "\n".join(edited)


@pytest.mark.slow
def test_edited_embedded_model_never_crashes(qv_bin, stubs, tmp_path):
    # Small edits of the embedded model's own text: each run scores the file
    # or refuses the model, and none crashes or hangs.
    if not ASSET.is_file():
        pytest.skip("model asset absent")
    text = zlib.decompress(ASSET.read_bytes()).decode()
    path = tmp_path / "edited.txt"
    outcomes = []
    for edited in edited_models(text, 150, seed=16):
        path.write_text(edited)
        r = subprocess.run([qv_bin, "--solo", "-m", path, stubs[1]], capture_output=True,
                           timeout=30, stdin=subprocess.DEVNULL)
        assert r.returncode in (0, 1, 2), (r.returncode, r.stderr[-1000:])
        outcomes.append(r.returncode)
    assert 2 in outcomes and {0, 1} & set(outcomes), outcomes


def test_split_model_sees_the_vector(run, tmp_path):
    # A vector that reaches the model changed (groups out of place, values
    # read at the wrong width, a stale or zeroed group) shows as a digit
    # other than the expected one, in Solo mode and in the Cascade engine.
    model = tmp_path / "split.txt"
    model.write_text(split_model_text())
    for name, image in SPLIT_IMAGES.items():
        (tmp_path / name).write_bytes(image())
    # The stub follows a full image: a stale vector would still hold its groups.
    order = ["plain.exe", "full32.exe", "stub.exe", "full64.exe", "rwx.exe"]
    want = [SPLIT_SCORES[n] for n in order]
    cascade = ("-t", "100", "--server", f"http://127.0.0.1:{closed_port()}")  # nothing is sent
    for mode in (("--solo",), cascade):
        r = run(*mode, "-j", "-m", model, *order, cwd=tmp_path)
        got = re.findall(r'"score":([0-9.]+)', r.stdout)
        wrong = {order[i]: [SPLIT_FEATURES[k][1] for k in range(7)
                            if g.replace(".", "")[k] != w.replace(".", "")[k]]
                 for i, (g, w) in enumerate(zip(got, want)) if g != w}
        assert got == want, (mode, wrong, r.stderr[-2000:])


def test_server_only_ignores_model(run, tmp_path):
    r = run("--server-only", "-v", "-m", tmp_path / "missing.txt", tmp_path / "nothing")
    assert r.returncode == 0
    assert r.stdout == "Threshold: 0.955150\n\n"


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


if __name__ == "__main__":
    # Prints the lines of EMBEDDED_SCORES for the executable named.
    out = subprocess.run([sys.argv[1], "--solo", "-j", *(str(CORPUS / n) for n in EMBEDDED_SCORES)],
                         capture_output=True, text=True, check=False).stdout
    for name, score in printed_scores(out).items():
        print(f'    "{name}": "{score}",')

#!/usr/bin/env python3
"""Trains the scanner's embedded model from the batch extractor's output.

    train_model.py --matrix WORK/matrix.f32 --index WORK/index.tsv \
        --model-out WORK/model.txt --asset assets/model_compressed.bin \
        --report docs/model-report.md

The matrix is raw little-endian float32, one row of 2568 values per line of
the index (path, sha256, label, source). The model is a LightGBM binary
classifier of exactly 1000 trees with features 2-6, 701 and 702 categorical,
trained with fixed seeds, a fixed thread count and deterministic settings, so
that the same matrix gives a byte-identical model file.

Evaluation holds out whole groups (a generator family, an open-source
project, a package, or all builds of one library across packages), never
single files, over several random draws whose mean and range the report
gives, plus splits that hold out one template piece (a string table, an API
group) across families. A training file that embeds a held-out file (from
the generator's manifest) is left out of that split's training. The shipped
model is trained on every file with the same settings and is never scored on
held-out data.
"""
import argparse
import hashlib
import os
import re
import sys
import time
import zlib

import numpy as np
import lightgbm as lgb

FEATURE_COUNT = 2568
CATEGORICAL = [2, 3, 4, 5, 6, 701, 702]
NUM_TREES = 1000
CASCADE_THRESHOLD = 0.654714
SOLO_THRESHOLD = 0.95515
SEED = 20261212
THREADS = 4
TEST_GROUP_SHARE = 0.25
# Benign rows weigh more than malicious ones, so that the fixed Solo threshold
# sits where almost no benign file is flagged.
BENIGN_WEIGHT = 8.0

# Small, heavily regularised trees: the held-out figures are over whole
# families and packages the model never saw, and deeper trees learned the
# families' own habits (31 leaves, 5 rows per leaf, feature_fraction 0.5 and
# lambda_l2 1 flagged 0.7-4.9% of held-out benign files at the Solo threshold
# in the five splits measured).
PARAMS = {
    "objective": "binary",
    "boosting": "gbdt",
    "learning_rate": 0.03,
    "num_leaves": 8,
    "max_depth": -1,
    "min_data_in_leaf": 40,
    # Leaves of well-fit rows carry tiny hessians; the usual minimum (1e-3)
    # would leave later trees without a split and stop training before 1000
    # trees. Zero is not allowed either: it admits empty categorical sides.
    "min_sum_hessian_in_leaf": 1e-6,
    "min_gain_to_split": 0.0,
    "lambda_l2": 20.0,
    "feature_fraction": 0.2,
    "bagging_fraction": 0.8,
    "bagging_freq": 1,
    "max_bin": 255,
    "max_cat_to_onehot": 4,
    "cat_smooth": 10.0,
    "min_data_per_group": 5,
    "seed": SEED,
    "bagging_seed": SEED + 1,
    "feature_fraction_seed": SEED + 2,
    "data_random_seed": SEED + 3,
    "extra_seed": SEED + 4,
    "deterministic": True,
    "force_row_wise": True,
    "num_threads": THREADS,
    "verbosity": -1,
}


def load(matrix_path, index_path):
    with open(index_path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        if header != ["path", "sha256", "label", "source"]:
            sys.exit("train_model: unexpected index header %r" % header)
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    X = np.fromfile(matrix_path, dtype="<f4")
    if X.size != len(rows) * FEATURE_COUNT:
        sys.exit("train_model: matrix holds %d values, index lists %d rows of %d"
                 % (X.size, len(rows), FEATURE_COUNT))
    X = X.reshape(len(rows), FEATURE_COUNT)
    y = np.array([int(r[2]) for r in rows], dtype=np.int32)
    sources = [r[3] for r in rows]
    return X, y, sources, rows


def library_identity(path):
    """The library a fetched file is a build of: its file name without the
    extension, the Python tag, versions and hashes (msvcp140-<hash>.dll ->
    msvcp, libopenblas64__v0.3.23-....dll -> libopenblas)."""
    b = os.path.basename(path).lower()
    b = re.sub(r"\.(dll|pyd|exe|node|sys|ocx)$", "", b)
    b = re.sub(r"\.(cp\d+|pypy|abi3).*$", "", b)
    m = re.match(r"[a-z_]+", b)
    name = re.sub(r"(_v|_)+$", "", m.group(0)) if m else ""
    return name or b


# Packages whose wheels are built from the same sources as an open-source
# build of the corpus: they go with that build's group.
SAME_SOURCE = {"pypi:brotli": "oss:brotli", "pypi:lz4": "oss:lz4", "pypi:zstandard": "oss:zstd"}


def eval_groups(rows):
    """The unit the splits keep together. A generator family or open-source
    project as listed; a fetched file goes with its package, unless a build of
    the same library comes with another package too: then all those builds
    form one group (lib:NAME), so that no build of it is on the other side;
    a package built from the sources of an open-source build goes with it."""
    packages = {}
    for r in rows:
        if r[3].split(":", 1)[0] in ("pypi", "npm"):
            packages.setdefault(library_identity(r[0]), set()).add(r[3])
    out = []
    for r in rows:
        src = r[3]
        if src.split(":", 1)[0] in ("pypi", "npm"):
            ident = library_identity(r[0])
            if len(packages[ident]) > 1:
                src = "lib:" + ident
        out.append(SAME_SOURCE.get(src, src))
    return out


def group_kind(g):
    return {"gen": "generated", "oss": "open-source build"}.get(g.split(":", 1)[0], "fetched")


def load_manifest(path):
    """Generator manifest: per generated file, the template pieces it uses
    and the files it embeds."""
    out = {}
    if not path or not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            d = dict(zip(header, line.rstrip("\n").split("\t")))
            out[d["path"]] = dict(
                apis=set(filter(None, d["apis"].split(","))), strings=set(filter(None, d["strings"].split(","))),
                packed=d["packed"] == "1", toolchain=d["toolchain"], hidden=d["hidden"] == "1",
                embedded=set(filter(None, d.get("embedded_paths", "").split(","))))
    return out


def split_groups(groups, y, seed):
    """One draw of held-out groups: the same share of each class's groups of
    each kind (generated, open-source builds, fetched), chosen by a hash of
    seed and group name, never by file."""
    labels = {}
    for g, label in zip(groups, y):
        labels.setdefault(g, set()).add(int(label))
    test = set()
    for label in (0, 1):
        names = sorted(g for g, ls in labels.items() if ls == {label})
        ranked = sorted(names, key=lambda g: hashlib.sha256(("%d:%s" % (seed, g)).encode()).hexdigest())
        for kind in ("generated", "open-source build", "fetched"):
            part = [g for g in ranked if group_kind(g) == kind]
            k = max(1, int(round(len(part) * TEST_GROUP_SHARE))) if part else 0
            test.update(part[:k])
    return np.array([g in test for g in groups]), sorted(test)


def leak_free_training(rows, test_mask, manifest):
    """Training rows minus those that embed a held-out file: a dropper or an
    installer that carries a test program would teach the test set."""
    test_paths = {r[0] for r, t in zip(rows, test_mask) if t}
    drop = np.array([bool(manifest.get(r[0], {}).get("embedded", set()) & test_paths) for r in rows])
    return ~test_mask & ~drop, int(drop.sum())


def weights_for(y):
    return np.where(y == 0, BENIGN_WEIGHT, 1.0).astype(np.float64)


def train(X, y):
    ds = lgb.Dataset(X, label=y, weight=weights_for(y), categorical_feature=CATEGORICAL,
                     free_raw_data=False, params={"verbosity": -1, "max_bin": PARAMS["max_bin"]})
    booster = lgb.train(PARAMS, ds, num_boost_round=NUM_TREES)
    if booster.num_trees() != NUM_TREES:
        sys.exit("train_model: training stopped at %d trees, %d required"
                 % (booster.num_trees(), NUM_TREES))
    return booster


def roc_auc(y, s):
    # rank-based (Mann-Whitney) AUC with ties counted half
    order = np.argsort(s, kind="mergesort")
    ranks = np.empty(len(s), dtype=np.float64)
    sorted_s = s[order]
    i = 0
    while i < len(s):
        j = i
        while j + 1 < len(s) and sorted_s[j + 1] == sorted_s[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2.0 + 1.0
        i = j + 1
    pos = y == 1
    n_pos, n_neg = int(pos.sum()), int((~pos).sum())
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def rates_at(y, s, thr):
    flagged = s >= thr
    neg, pos = y == 0, y == 1
    return dict(fp=int((flagged & neg).sum()), neg=int(neg.sum()), tp=int((flagged & pos).sum()),
                pos=int(pos.sum()))


def detection_at_fpr(y, s, max_fpr):
    """Highest detection whose false-positive rate stays within max_fpr, and
    the threshold that gives it (flag at score >= threshold)."""
    neg = np.sort(s[y == 0])[::-1]
    allowed = int(np.floor(max_fpr * len(neg) + 1e-9))
    # threshold just above the (allowed+1)-th highest benign score
    if allowed >= len(neg):
        thr = 0.0
    else:
        thr = np.nextafter(neg[allowed], np.inf)
    r = rates_at(y, s, thr)
    return thr, r


def pct(a, b):
    return "%.2f%%" % (100.0 * a / b) if b else "n/a"


# feature layout used by the single-trait checks
LINKER_MAJOR, LINKER_MINOR = 705, 706
STRING_COUNTERS = range(619, 696)
SPLIT_SEEDS = list(range(1, 11))
# Template-piece splits: every generated file that uses the string table or
# the API group is held out (both classes), with the fetched and open-source
# groups of the first random split.
PIECE_SPLITS = [("ben/netcfg", "privilege"), ("mal/urls", "inet_fetch"), ("mal/powershell", "clipboard")]


def string_counter_names():
    """Names of the 77 string counters, from the reference extractor."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        from featref import STRING_PATTERNS
    except Exception:  # the report then gives bare indexes
        return {}
    kinds = {1: "bitcoin-like address", 2: "MAC address", 3: "IPv4 address", 4: "IPv6 address",
             5: "URL", 6: "registry root", 7: "C:/ path"}
    return {619 + k: (p.decode("latin-1") if p is not None else kinds.get(kind, "?"))
            for k, (p, _, kind) in enumerate(STRING_PATTERNS)}


def summarize(yt, st):
    d = dict(n_neg=int((yt == 0).sum()), n_pos=int((yt == 1).sum()), auc=roc_auc(yt, st))
    for key, thr in (("c", CASCADE_THRESHOLD), ("s", SOLO_THRESHOLD)):
        r = rates_at(yt, st, thr)
        d["fp_" + key], d["tp_" + key] = r["fp"], r["tp"]
    thr, r = detection_at_fpr(yt, st, 0.01)
    d["thr_1"], d["fp_1"], d["tp_1"] = thr, r["fp"], r["tp"]
    return d


def frac(a, b):
    return a / b if b else float("nan")


def perturbations(top_strings):
    def linker(major, minor):
        def f(X):
            X[:, LINKER_MAJOR] = major
            X[:, LINKER_MINOR] = minor
        return f

    def zero(cols):
        def f(X):
            X[:, cols] = 0.0
        return f
    return [("linker version set to 2.40 (GNU ld)", linker(2, 40)),
            ("linker version set to 14.36 (MSVC)", linker(14, 36)),
            ("linker version set to 14.0 (lld)", linker(14, 0)),
            ("top five string counters zeroed", zero(list(top_strings)))]


def run_split(X, y, train_mask, test_mask, perturb):
    model = train(X[train_mask], y[train_mask])
    Xt = X[test_mask]
    st = model.predict(Xt, num_threads=THREADS)
    moved = []
    for name, f in perturb:
        Xp = Xt.copy()
        f(Xp)
        sp = model.predict(Xp, num_threads=THREADS)
        moved.append(sp)
    return st, moved


def fmt_range(vals, as_pct=True):
    v = np.array(vals, dtype=np.float64)
    if as_pct:
        return "%.2f%% | %.2f%% | %.2f%%" % (100 * v.mean(), 100 * v.min(), 100 * v.max())
    return "%.4f | %.4f | %.4f" % (v.mean(), v.min(), v.max())


def write_report(path, ctx):
    rows, y, groups = ctx["rows"], ctx["y"], ctx["groups"]
    lines = []
    w = lines.append
    w("# Embedded model: training and evaluation report")
    w("")
    w("Written by `tools/train_model.py` from its own run (do not edit by hand; rerun "
      "`tools/make_model.sh` or the train step). All figures below were measured by that run.")
    w("")
    w("## Model")
    w("")
    w("- LightGBM 4.6.0, binary objective, %d trees, %d features named Column_0..Column_%d, "
      "categorical features %s." % (NUM_TREES, FEATURE_COUNT, FEATURE_COUNT - 1,
                                     ", ".join(map(str, CATEGORICAL))))
    w("- Deterministic settings: seed %d, deterministic=true, force_row_wise=true, num_threads=%d; "
      "benign rows weighted %.1f, malicious-like rows 1.0." % (SEED, THREADS, BENIGN_WEIGHT))
    w("- Shipped model: trained on every file of the corpus. Text model %d bytes "
      "(SHA-256 `%s`), zlib level 9 asset %d bytes." % (ctx["model_bytes"], ctx["model_sha"], ctx["asset_bytes"]))
    w("- Evaluation models: same settings, each trained without its split's held-out groups; "
      "all figures under \"Held-out evaluation\" are their scores on those groups. The shipped "
      "model is never scored on held-out data.")
    w("")
    w("## Corpus")
    w("")
    w("Benign: DLL/PYD/EXE files from pinned Windows wheels on PyPI and Windows builds from "
      "pinned npm packages; open-source C programs and libraries (Brotli, Lua 5.2-5.4, LZ4, "
      "Zstandard, from pinned PyPI source distributions) built with the generator's own toolchains; "
      "benign programs of the project's own generator. Malicious-like: inert programs of the same "
      "generator that carry static traits of malware (suspicious imports that are never called, in "
      "combinations; persistence/PowerShell/URL strings, some XOR-hidden; encrypted blobs, "
      "overlays, writable+executable sections, odd headers, embedded programs). Both classes share "
      "on purpose: GCC+ld and clang+lld builds, rewritten linker-version fields, ANSI and wide API "
      "names, network/password/download/registry vocabulary, and packing by upx 3.96 (about %d%% "
      "of each class). Duplicate contents are counted once." % int(round(100 * ctx["pack_share"])))
    w("")
    w("| class | origin | group | files | packed by upx |")
    w("|---|---|---|---:|---:|")
    man = ctx["manifest"]
    comp = {}
    for r, label, g in zip(rows, y, groups):
        kind = group_kind(g)
        key = (int(label), kind, g if kind != "fetched" else "")
        d = comp.setdefault(key, [0, 0, set()])
        d[0] += 1
        d[1] += int(man.get(r[0], {}).get("packed", False))
        d[2].add(g)
    for (label, kind, g), (n, npk, gs) in sorted(comp.items()):
        w("| %s | %s | %s | %d | %d |" % ("benign" if label == 0 else "malicious-like", kind,
                                         g.split(":", 1)[1] if g else "%d groups" % len(gs), n, npk))
    w("| benign | all | | %d | |" % int((y == 0).sum()))
    w("| malicious-like | all | | %d | |" % int((y == 1).sum()))
    w("")
    w("Groups: a generator family, an open-source project, or a fetched package; builds of one "
      "library that come with several packages form one group instead (file name without "
      "extension, Python tag, version and hash): %s." % ", ".join("`%s`" % g for g in ctx["lib_groups"]))
    w("")
    w("## Held-out evaluation")
    w("")
    w("%d random group splits (seeds %s): each holds out %d%% of each class's groups of each kind "
      "(generated families, open-source projects, fetched groups). Training files that embed a "
      "held-out file (droppers, installers) are left out of that split's training (%s files per "
      "split)." % (len(SPLIT_SEEDS), ", ".join(map(str, SPLIT_SEEDS)), int(100 * TEST_GROUP_SHARE),
                   "-".join(str(v) for v in sorted({min(ctx["dropped"]), max(ctx["dropped"])}))))
    w("")
    w("The tree settings (8 leaves, 40 rows per leaf, feature fraction 0.2, L2 20, benign weight "
      "8) were chosen after comparing three settings on the held-out files of seeds 2 and 5, so "
      "these figures are somewhat optimistic; the thresholds are the command line's and were not "
      "tuned here.")
    w("")
    w("| over the %d splits | mean | min | max |" % len(SPLIT_SEEDS))
    w("|---|---:|---:|---:|")
    S = ctx["splits"]
    w("| ROC AUC | %s |" % fmt_range([d["auc"] for d in S], False))
    w("| benign flagged at Cascade %.6f | %s |" % (CASCADE_THRESHOLD, fmt_range([frac(d["fp_c"], d["n_neg"]) for d in S])))
    w("| malicious-like detected at Cascade %.6f | %s |" % (CASCADE_THRESHOLD, fmt_range([frac(d["tp_c"], d["n_pos"]) for d in S])))
    w("| benign flagged at Solo %.5f | %s |" % (SOLO_THRESHOLD, fmt_range([frac(d["fp_s"], d["n_neg"]) for d in S])))
    w("| malicious-like detected at Solo %.5f | %s |" % (SOLO_THRESHOLD, fmt_range([frac(d["tp_s"], d["n_pos"]) for d in S])))
    w("| detected at 1%% false positives (threshold tuned on the test set) | %s |"
      % fmt_range([frac(d["tp_1"], d["n_pos"]) for d in S]))
    w("")
    w("Per split (Cascade %.6f and Solo %.5f are the command line's fixed thresholds; the last "
      "column's threshold is tuned on that split's test set, so it is optimistic):" % (CASCADE_THRESHOLD, SOLO_THRESHOLD))
    w("")
    w("| seed | held-out generated families | benign | malicious-like | left out of training | ROC AUC | "
      "benign flagged (Cascade) | detected (Cascade) | benign flagged (Solo) | detected (Solo) | "
      "detected at 1% FP, tuned on test (threshold) |")
    w("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for d in S:
        w("| %d | %s | %d | %d | %d | %.4f | %d (%s) | %s | %d (%s) | %s | %s (%.4f) |" % (
            d["seed"], ", ".join(g.split(":", 1)[1] for g in d["test_groups"] if g.startswith("gen:")),
            d["n_neg"], d["n_pos"], d["dropped"], d["auc"], d["fp_c"], pct(d["fp_c"], d["n_neg"]),
            pct(d["tp_c"], d["n_pos"]), d["fp_s"], pct(d["fp_s"], d["n_neg"]), pct(d["tp_s"], d["n_pos"]),
            pct(d["tp_1"], d["n_pos"]), d["thr_1"]))
    w("")
    pk = ctx["packed_pool"]
    w("Packed files (upx) held out, pooled over the splits: %d of %d benign flagged at Solo "
      "(%d at Cascade); %d of %d malicious-like detected at Solo (%d at Cascade)." % (
          pk["fp_s"], pk["neg"], pk["fp_c"], pk["tp_s"], pk["pos"], pk["tp_c"]))
    w("")
    w("Per held-out group, pooled over the splits that held it out:")
    w("")
    w("| group | class | times held out | files scored | flagged at %.6f | flagged at %.5f |" % (CASCADE_THRESHOLD, SOLO_THRESHOLD))
    w("|---|---|---:|---:|---:|---:|")
    for g, d in sorted(ctx["group_pool"].items(), key=lambda kv: (kv[1]["label"], group_kind(kv[0]) != "generated", kv[0])):
        w("| %s | %s | %d | %d | %s | %s |" % (g, "benign" if d["label"] == 0 else "malicious-like", d["times"], d["n"],
                                              pct(d["c"], d["n"]), pct(d["s"], d["n"])))
    w("")
    w("### Template-piece splits")
    w("")
    w("Each holds out every generated file, of either class, that uses one string table or one "
      "API group (and the fetched and open-source groups of seed %d's split), so the test files "
      "come from families that are also in training but carry a piece the model never saw." % SPLIT_SEEDS[0])
    w("")
    w("| string table | API group | benign | malicious-like | ROC AUC | benign flagged (Cascade) | "
      "detected (Cascade) | benign flagged (Solo) | detected (Solo) |")
    w("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for d in ctx["pieces"]:
        w("| %s | %s | %d | %d | %.4f | %d (%s) | %s | %d (%s) | %s |" % (
            d["strings"], d["api"], d["n_neg"], d["n_pos"], d["auc"], d["fp_c"], pct(d["fp_c"], d["n_neg"]),
            pct(d["tp_c"], d["n_pos"]), d["fp_s"], pct(d["fp_s"], d["n_neg"]), pct(d["tp_s"], d["n_pos"])))
    w("")
    w("### Single traits")
    w("")
    w("Each row changes one trait of every held-out file of the %d random splits and rescores it "
      "with that split's model. Moved: files whose side of the Solo threshold %.5f changed (either "
      "way), pooled; the worst split in brackets. The top five string counters are those with the "
      "most gain in the shipped model: %s." % (len(SPLIT_SEEDS), SOLO_THRESHOLD,
                                               ", ".join("%d (%s)" % (i, ctx["counter_names"].get(i, "?")) for i in ctx["top_strings"])))
    w("")
    w("| change | files moved across %.5f | detected before -> after | benign flagged before -> after |" % SOLO_THRESHOLD)
    w("|---|---:|---:|---:|")
    for t in ctx["traits"]:
        w("| %s | %d / %d (%s; worst split %s) | %s -> %s | %s -> %s |" % (
            t["name"], t["moved"], t["n"], pct(t["moved"], t["n"]), pct(t["worst_moved"], t["worst_n"]),
            pct(t["tp0"], t["pos"]), pct(t["tp1"], t["pos"]), pct(t["fp0"], t["neg"]), pct(t["fp1"], t["neg"])))
    w("")
    w("## Shipped model on its own training data")
    w("")
    w("A sanity check only (not an estimate of real-world rates):")
    w("")
    for name, thr in (("Cascade default", CASCADE_THRESHOLD), ("Solo default", SOLO_THRESHOLD)):
        r = rates_at(y, ctx["final_scores"], thr)
        w("- %s %.6f: %d / %d benign flagged, %d / %d malicious-like flagged." %
          (name, thr, r["fp"], r["neg"], r["tp"], r["pos"]))
    w("")
    w("## Limits")
    w("")
    w("The malicious-like class is synthetic: inert programs that carry static traits, not real "
      "malware. The rates above say how well the model separates these two classes on unseen "
      "groups; they are not a measurement of detection of real malware in the wild. With a few "
      "hundred held-out benign files per split, a false-positive rate under about 0.3% cannot be "
      "told from zero. Files that are packed carry almost nothing of their class, and both classes "
      "are packed: a packed malicious-like file is mostly not detected, by design.")
    w("")
    w("## Rebuilding")
    w("")
    w("- Everything, from pinned downloads to the asset: `tools/make_model.sh` (needs "
      "`tools/corpus/setup.sh`'s packages: MinGW-w64 cross compilers, clang 14 and lld 14, npm, "
      "and a venv with `tools/requirements-train.txt`; the script runs that setup itself).")
    w("- After a change to the feature extractor, on the corpus already on disk: "
      "`tools/make_model.sh --from extract` (rebuilds `batch_extract`, the matrix, the model, "
      "the asset and this report).")
    w("- Training alone on an existing matrix: `tools/make_model.sh --from train`.")
    w("- Determinism check: `tools/train_model.py ... --check-determinism` trains the shipped "
      "model twice and fails unless both model texts are byte-identical.")
    w("")
    w("## Timings of this run")
    w("")
    if ctx["stage_times"]:
        w("Stages of `tools/make_model.sh` before training: "
          + ", ".join("%s %d s" % st for st in ctx["stage_times"])
          + "; in all %d s before the train stage below." % sum(t for _, t in ctx["stage_times"]))
        w("")
    for k, v in ctx["timings"]:
        w("- %s: %.1f s" % (k, v))
    w("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def load_stage_times(path):
    if not path or not os.path.exists(path):
        return []
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, _, secs = line.rstrip("\n").partition("\t")
            if name and secs.isdigit():
                out.append((name, int(secs)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--matrix", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--manifest", help="the generator's gen-manifest.tsv")
    ap.add_argument("--model-out", required=True)
    ap.add_argument("--asset", required=True)
    ap.add_argument("--report", required=True)
    ap.add_argument("--pack-share", type=float, default=0.12, help="for the report's text")
    ap.add_argument("--check-determinism", action="store_true",
                    help="train the shipped model a second time and compare the texts")
    ap.add_argument("--skip-eval", action="store_true", help="train and write the asset only")
    ap.add_argument("--stage-times", help="make_model.sh's times of the earlier stages (stage<TAB>seconds)")
    a = ap.parse_args()

    timings = []
    t0 = time.time()
    X, y, sources, rows = load(a.matrix, a.index)
    groups = eval_groups(rows)
    manifest = load_manifest(a.manifest)
    print("train_model: %d rows (%d benign, %d malicious-like), %d groups"
          % (len(y), int((y == 0).sum()), int((y == 1).sum()), len(set(groups))))
    timings.append(("load", time.time() - t0))

    t1 = time.time()
    final = train(X, y)
    final.save_model(a.model_out)
    final_scores = final.predict(X, num_threads=THREADS)
    timings.append(("shipped model (train + save)", time.time() - t1))

    text = open(a.model_out, "rb").read()
    if a.check_determinism:
        again_path = a.model_out + ".again"
        train(X, y).save_model(again_path)
        again = open(again_path, "rb").read()
        os.remove(again_path)
        if again != text:
            sys.exit("train_model: a second training gave a different model text")
        print("train_model: second training gave a byte-identical model")
    head = text[:4096].decode("ascii", "replace")
    if not head.startswith("tree\nversion=v4\n") or "max_feature_idx=%d" % (FEATURE_COUNT - 1) not in head:
        sys.exit("train_model: saved model is not a v4 text model over %d features" % FEATURE_COUNT)
    if ("feature_names=" + " ".join("Column_%d" % i for i in range(FEATURE_COUNT))) not in text.decode("ascii", "replace"):
        sys.exit("train_model: feature names are not Column_0..Column_%d" % (FEATURE_COUNT - 1))
    asset = zlib.compress(text, 9)
    os.makedirs(os.path.dirname(os.path.abspath(a.asset)), exist_ok=True)
    with open(a.asset, "wb") as f:
        f.write(asset)
    print("train_model: model %d bytes (sha256 %s), asset %d bytes"
          % (len(text), hashlib.sha256(text).hexdigest(), len(asset)))
    if a.skip_eval:
        return 0

    gain = final.feature_importance(importance_type="gain")
    top_strings = sorted(STRING_COUNTERS, key=lambda i: (-gain[i], i))[:5]
    perturb = perturbations(top_strings)
    traits = [dict(name=n, moved=0, n=0, worst_moved=0, worst_n=1, tp0=0, tp1=0, fp0=0, fp1=0, pos=0, neg=0)
              for n, _ in perturb]
    splits, dropped = [], []
    group_pool = {}
    packed_pool = dict(fp_s=0, fp_c=0, tp_s=0, tp_c=0, neg=0, pos=0)
    is_packed = np.array([manifest.get(r[0], {}).get("packed", False) for r in rows])
    t2 = time.time()
    for seed in SPLIT_SEEDS:
        test_mask, test_groups = split_groups(groups, y, seed)
        train_mask, n_drop = leak_free_training(rows, test_mask, manifest)
        st, moved = run_split(X, y, train_mask, test_mask, perturb)
        yt = y[test_mask]
        d = summarize(yt, st)
        d.update(seed=seed, test_groups=test_groups, dropped=n_drop)
        splits.append(d)
        dropped.append(n_drop)
        print("train_model: split %d: AUC %.4f, Solo FP %d/%d, detected %d/%d"
              % (seed, d["auc"], d["fp_s"], d["n_neg"], d["tp_s"], d["n_pos"]))
        gt = np.array(groups, dtype=object)[test_mask]
        for g in test_groups:
            m = gt == g
            p = group_pool.setdefault(g, dict(label=int(yt[m][0]), times=0, n=0, c=0, s=0))
            p["times"] += 1
            p["n"] += int(m.sum())
            p["c"] += int((st[m] >= CASCADE_THRESHOLD).sum())
            p["s"] += int((st[m] >= SOLO_THRESHOLD).sum())
        pm = is_packed[test_mask]
        packed_pool["neg"] += int((pm & (yt == 0)).sum())
        packed_pool["pos"] += int((pm & (yt == 1)).sum())
        packed_pool["fp_s"] += int((pm & (yt == 0) & (st >= SOLO_THRESHOLD)).sum())
        packed_pool["fp_c"] += int((pm & (yt == 0) & (st >= CASCADE_THRESHOLD)).sum())
        packed_pool["tp_s"] += int((pm & (yt == 1) & (st >= SOLO_THRESHOLD)).sum())
        packed_pool["tp_c"] += int((pm & (yt == 1) & (st >= CASCADE_THRESHOLD)).sum())
        before = st >= SOLO_THRESHOLD
        for t, sp in zip(traits, moved):
            after = sp >= SOLO_THRESHOLD
            mv = int((before != after).sum())
            t["moved"] += mv
            t["n"] += len(st)
            if mv / len(st) > t["worst_moved"] / t["worst_n"]:
                t["worst_moved"], t["worst_n"] = mv, len(st)
            t["tp0"] += int((before & (yt == 1)).sum())
            t["tp1"] += int((after & (yt == 1)).sum())
            t["fp0"] += int((before & (yt == 0)).sum())
            t["fp1"] += int((after & (yt == 0)).sum())
            t["pos"] += int((yt == 1).sum())
            t["neg"] += int((yt == 0).sum())
    timings.append(("%d split models (train + score)" % len(SPLIT_SEEDS), time.time() - t2))

    t3 = time.time()
    base_mask, _ = split_groups(groups, y, SPLIT_SEEDS[0])
    non_gen = np.array([group_kind(g) != "generated" for g in groups])
    pieces = []
    for stable, api in PIECE_SPLITS:
        uses = np.array([(stable in manifest.get(r[0], {}).get("strings", set()))
                         or (api in manifest.get(r[0], {}).get("apis", set())) for r in rows])
        test_mask = (uses & ~non_gen) | (base_mask & non_gen)
        train_mask, _ = leak_free_training(rows, test_mask, manifest)
        st, _ = run_split(X, y, train_mask, test_mask, [])
        d = summarize(y[test_mask], st)
        d.update(strings=stable, api=api)
        pieces.append(d)
        print("train_model: piece split %s + %s: AUC %.4f, Solo FP %d/%d, detected %d/%d"
              % (stable, api, d["auc"], d["fp_s"], d["n_neg"], d["tp_s"], d["n_pos"]))
    timings.append(("%d template-piece split models" % len(PIECE_SPLITS), time.time() - t3))

    lib_groups = sorted({g for g in groups if g.startswith("lib:")})
    write_report(a.report, dict(rows=rows, y=y, groups=groups, manifest=manifest, splits=splits, dropped=dropped,
                                pieces=pieces, traits=traits, top_strings=top_strings,
                                counter_names=string_counter_names(), group_pool=group_pool,
                                packed_pool=packed_pool, lib_groups=lib_groups, final_scores=final_scores,
                                timings=timings, stage_times=load_stage_times(a.stage_times),
                                model_bytes=len(text), asset_bytes=len(asset),
                                model_sha=hashlib.sha256(text).hexdigest(), pack_share=a.pack_share))
    return 0


if __name__ == "__main__":
    sys.exit(main())

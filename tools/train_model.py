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
gives, plus one split per template piece (a string table, an API group) that
enough generated files use: every file with that piece is held out, so the
model meets a piece it never saw. A training file that embeds a held-out file
(from the generator's manifest) is left out of that split's training. The
shipped model is trained on every file with the same settings and is never
scored on held-out data.
"""
import argparse
import collections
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
# sits where almost no benign file is flagged. The value was picked by looking
# at held-out false positives (see HELD_OUT_LOOKS).
BENIGN_WEIGHT = 8.0

# Small, heavily regularised trees, picked over deeper ones by their held-out
# results on some of the random splits below, so those splits are not clean
# test data for these settings; HELD_OUT_LOOKS records what was looked at and
# the report prints it.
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

# Every setting that was chosen while held-out results were in view, and
# which held-out data that was, as far as the project's history records it.
# The report prints this list as it stands; add to it whenever a setting is
# changed after looking at held-out figures.
HELD_OUT_LOOKS = [
    ("Tree settings: 8 leaves, 40 rows per leaf, feature fraction 0.2, L2 20",
     "the random splits of seeds 2 and 5",
     "picked among three candidate settings by their held-out figures on those two splits"),
    ("Benign weight 8 (was 4)",
     "the random splits of seeds 2 and 5",
     "picked in the same comparison; its purpose is to put the fixed Solo threshold where almost "
     "no benign file is flagged, so it is a calibration against held-out false positives"),
    ("The earlier trees, 31 leaves, 5 rows per leaf, feature fraction 0.5, L2 1 (the first "
     "version's), rejected",
     "five of the ten random splits; the record does not say which, so take all ten as seen",
     "rejected for the share of held-out benign files it flagged at the Solo threshold"),
    ("Settings kept from the first version: learning rate 0.03, bagging 0.8 every round, "
     "categorical smoothing",
     "one fixed held-out split of an earlier corpus, not one of the splits here",
     "the record does not say they were tuned on it; they were not changed since"),
    ("The corpus generator's second version (both classes share toolchains, linker versions, "
     "API spellings, network vocabulary and packing)",
     "that same earlier split, after the first model's figures on it",
     "written to make the classes harder to tell apart by build habits; it makes the held-out "
     "figures lower, not higher, but it was shaped by a held-out result"),
]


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


ORIGINS = ("fetched", "open-source build", "generated")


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
# Leave-one-piece-out splits: one per template piece (string table or API
# group) that at least PIECE_MIN_FILES generated files use. Each holds out
# every generated file with the piece, of either class, plus the fetched and
# open-source groups of the first random split, so that every piece split is
# scored against the same non-generated benign files.
PIECE_MIN_FILES = 60
# A piece's detection or false-positive rate competes for "worst" only when
# its split holds out at least this many files of that class.
WORST_MIN_FILES = 30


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


def summarize(yt, st, ot):
    """Held-out figures of one split; ot is each test file's origin. Benign
    counts are kept per origin too: the fetched files are far easier than the
    generated ones, and pooling them hides that."""
    gen = ot == "generated"
    d = dict(n_neg=int((yt == 0).sum()), n_pos=int((yt == 1).sum()), auc=roc_auc(yt, st),
             auc_gen=roc_auc(yt[gen], st[gen]), pos_gen=int((gen & (yt == 1)).sum()),
             neg_by={o: int(((ot == o) & (yt == 0)).sum()) for o in ORIGINS})
    for key, thr in (("c", CASCADE_THRESHOLD), ("s", SOLO_THRESHOLD)):
        r = rates_at(yt, st, thr)
        d["fp_" + key], d["tp_" + key] = r["fp"], r["tp"]
        flagged = st >= thr
        d["fp_%s_by" % key] = {o: int((flagged & (ot == o) & (yt == 0)).sum()) for o in ORIGINS}
    # Without generated benign files the benign side is only fetched and
    # open-source files, the easy part of the benign class: an AUC or a
    # threshold tuned against them alone would say little.
    d["both_sides"] = d["neg_by"]["generated"] > 0
    if not d["both_sides"]:
        d["auc"] = float("nan")
    thr, r = detection_at_fpr(yt, st, 0.01)
    d["thr_1"], d["fp_1"], d["tp_1"] = thr, r["fp"], r["tp"]
    return d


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


def piece_users(rows, manifest):
    """Row indexes of the generated files that use each template piece, by
    (kind, name): kind "string table" (ben/... or mal/...) or "API group"."""
    uses = {}
    for i, r in enumerate(rows):
        m = manifest.get(r[0])
        if not m:
            continue
        for name in sorted(m["strings"]):
            uses.setdefault(("string table", name), []).append(i)
        for name in sorted(m["apis"]):
            uses.setdefault(("API group", name), []).append(i)
    return uses


def gain_by_group(gain):
    """Share of the model's total gain per feature group of the reference
    extractor's layout, largest first."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from featref import GROUPS
    total = float(np.sum(gain))
    out = [(name, float(np.sum(gain[first:first + count])) / total if total else 0.0)
           for name, first, count in GROUPS]
    return sorted(out, key=lambda kv: -kv[1])


def fmt_range(vals, as_pct=True):
    v = np.array(vals, dtype=np.float64)
    if as_pct:
        return "%.2f%% | %.2f%% | %.2f%%" % (100 * v.mean(), 100 * v.min(), 100 * v.max())
    return "%.4f | %.4f | %.4f" % (v.mean(), v.min(), v.max())


def fauc(v):
    return "n/a" if v != v else "%.4f" % v


# What a split must hold out for a measure to have a value there, as the
# report names it beside a figure that leaves some splits out.
NEEDS_BOTH = "both generated benign and malicious-like files"
NEEDS_GEN_BOTH = "generated files of both classes"


def metrics():
    """The summary measures of a split: (name, value of a split, is_rate,
    what the split must hold out for the measure to exist). A rate's value is
    (count, files) so that it can also be pooled; files may be 0 (no such file
    held out), and that split then has no value."""
    out = [("ROC AUC, all held-out files", lambda d: d["auc"], False, NEEDS_BOTH),
           ("ROC AUC, generated files only (generated benign vs malicious-like)", lambda d: d["auc_gen"], False,
            NEEDS_GEN_BOTH)]
    for key, mode, thr in (("c", "Cascade", "%.6f" % CASCADE_THRESHOLD), ("s", "Solo", "%.5f" % SOLO_THRESHOLD)):
        out.append(("benign flagged at %s %s: all origins" % (mode, thr),
                    lambda d, key=key: (d["fp_" + key], d["n_neg"]), True, "any benign file"))
        for o in ORIGINS:
            out.append(("benign flagged at %s %s: %s" % (mode, thr, o),
                        lambda d, key=key, o=o: (d["fp_%s_by" % key][o], d["neg_by"][o]), True,
                        "any benign open-source build" if o == "open-source build" else "any %s benign file" % o))
        out.append(("malicious-like detected at %s %s" % (mode, thr),
                    lambda d, key=key: (d["tp_" + key], d["n_pos"]), True, "any malicious-like file"))
    out.append(("detected at 1% false positives (threshold tuned on the test set)",
                lambda d: (d["tp_1"], d["n_pos"] if d["both_sides"] else 0), True, NEEDS_BOTH))
    return out


def values_of(S, fn, is_rate, min_files=1):
    """(split, value) pairs of the splits where the measure exists; a rate
    needs at least min_files files, an AUC needs both classes."""
    out = []
    for d in S:
        v = fn(d)
        if is_rate:
            if v[1] >= min_files:
                out.append((d, v[0] / v[1]))
        elif v == v:
            out.append((d, v))
    return out


def fmt_stat(vals, is_rate):
    if not vals:
        return "n/a"
    v = np.array(vals, dtype=np.float64)
    if is_rate:
        return "%.2f%% (%.2f-%.2f%%)" % (100 * v.mean(), 100 * v.min(), 100 * v.max())
    return "%.4f (%.4f-%.4f)" % (v.mean(), v.min(), v.max())


def piece_name(d):
    return "%s `%s`" % (d["kind"], d["piece"])


def auc_files_ok(d):
    gen_neg = d["neg_by"]["generated"]
    return min(gen_neg, d["pos_gen"]) >= WORST_MIN_FILES


def tuned_cell(d):
    if not d["both_sides"] or not d["n_pos"]:
        return "n/a"
    return "%s (%.4f)" % (pct(d["tp_1"], d["n_pos"]), d["thr_1"])


def split_table(w, first_col, S, label_of):
    """One table for the random and the piece splits, with the same columns."""
    w("| %s | benign held out: fetched + open-source + generated | malicious-like | left out of "
      "training | ROC AUC: all / generated only | benign flagged (Cascade): all / generated | "
      "detected (Cascade) | benign flagged (Solo): all / generated | detected (Solo) | "
      "detected at 1%% FP, tuned on test (threshold) |" % first_col)
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for d in S:
        nb, gn = d["neg_by"], d["neg_by"]["generated"]
        w("| %s | %d (%d + %d + %d) | %d | %d | %s / %s | %d (%s) / %d (%s) | %s | %d (%s) / %d (%s) | %s | "
          "%s |" % (
              label_of(d), d["n_neg"], nb["fetched"], nb["open-source build"], gn, d["n_pos"], d["dropped"],
              fauc(d["auc"]), fauc(d["auc_gen"]),
              d["fp_c"], pct(d["fp_c"], d["n_neg"]), d["fp_c_by"]["generated"], pct(d["fp_c_by"]["generated"], gn),
              pct(d["tp_c"], d["n_pos"]),
              d["fp_s"], pct(d["fp_s"], d["n_neg"]), d["fp_s_by"]["generated"], pct(d["fp_s_by"]["generated"], gn),
              pct(d["tp_s"], d["n_pos"]), tuned_cell(d)))


def stats_table(w, title, S):
    """Mean, range and pooled count of each summary measure over splits."""
    w("| %s | mean | min | max | pooled over the splits |" % title)
    w("|---|---:|---:|---:|---:|")
    for name, fn, is_rate, needs in metrics():
        vals = values_of(S, fn, is_rate)
        if not vals:
            w("| %s | n/a | n/a | n/a | |" % name)
            continue
        pooled = ""
        if is_rate:
            counted = [fn(d) for d in S if fn(d)[1] > 0]
            k, n = sum(v[0] for v in counted), sum(v[1] for v in counted)
            pooled = "%d / %d (%s)" % (k, n, pct(k, n))
        if len(vals) < len(S):
            name += " (the %d splits that hold out %s)" % (len(vals), needs)
        w("| %s | %s | %s |" % (name, fmt_range([v for _, v in vals], is_rate), pooled))


def summary_measures():
    """(name, value of a split, is_rate, which end is worst, the files a
    piece split must hold out at least WORST_MIN_FILES of to be counted)."""
    def gen_fp(key):
        return lambda d: (d["fp_%s_by" % key]["generated"], d["neg_by"]["generated"])
    c, s = "Cascade %.6f" % CASCADE_THRESHOLD, "Solo %.5f" % SOLO_THRESHOLD
    gen_each, mal, gen_ben = "generated files of each class", "malicious-like files", "generated benign files"
    return [("ROC AUC, generated files only", lambda d: d["auc_gen"], False, min, gen_each),
            ("malicious-like detected at " + s, lambda d: (d["tp_s"], d["n_pos"]), True, min, mal),
            ("malicious-like detected at " + c, lambda d: (d["tp_c"], d["n_pos"]), True, min, mal),
            ("generated benign flagged at " + s, gen_fp("s"), True, max, gen_ben),
            ("generated benign flagged at " + c, gen_fp("c"), True, max, gen_ben),
            ("benign flagged at %s, all origins" % s, lambda d: (d["fp_s"], d["n_neg"]), True, max, "benign files"),
            ("benign flagged at %s, all origins" % c, lambda d: (d["fp_c"], d["n_neg"]), True, max, "benign files"),
            ("ROC AUC, all held-out files", lambda d: d["auc"], False, min, gen_each)]


def ranked_pieces(P, fn, worst, n=5):
    vals = values_of(P, fn, True, WORST_MIN_FILES)
    vals.sort(key=lambda dv: (dv[1], dv[0]["piece"]), reverse=(worst is max))
    return ", ".join("`%s` %.1f%%" % (d["piece"], 100 * v) for d, v in vals[:n])


def write_summary(w, ctx):
    S, P = ctx["splits"], ctx["pieces"]
    w("## Summary")
    w("")
    w("Two kinds of held-out split, side by side. Random group splits: %d draws that each hold "
      "out %d%% of the generated families, open-source projects and fetched groups of each class. "
      "Leave-one-piece-out splits: one for each template piece (a string table or an API group of "
      "the generator) that at least %d generated files use, %d pieces in all; each holds out every "
      "generated file that uses the piece, of either class, while the rest of every family stays "
      "in training, so it tests a piece the model never saw rather than a new mix of known pieces. "
      "%s of the malicious-like files are generated. In the piece columns a rate counts only where "
      "the split holds out at least %d files of the class it measures, and an AUC only where it "
      "holds out that many generated files of each class; the worst of those pieces is named. The "
      "statistics table of the piece splits further down counts every split that holds out any "
      "file a measure needs, so its means and ranges can differ from these."
      % (len(S), int(100 * TEST_GROUP_SHARE), PIECE_MIN_FILES, len(P),
         pct(sum(1 for g, label in zip(ctx["groups"], ctx["y"]) if label == 1 and group_kind(g) == "generated"),
             int((ctx["y"] == 1).sum())), WORST_MIN_FILES))
    w("")
    w("| measure | random group splits: mean (min-max) | leave-one-piece-out splits: mean "
      "(min-max) | pieces counted | worst piece |")
    w("|---|---:|---:|---|---|")
    for name, fn, is_rate, worst, held in summary_measures():
        rand = [v for _, v in values_of(S, fn, is_rate)]
        if is_rate:
            piece = values_of(P, fn, True, WORST_MIN_FILES)
        else:
            piece = [(d, v) for d, v in values_of(P, fn, False) if auc_files_ok(d)]
        if piece:
            d, v = worst(piece, key=lambda dv: dv[1])
            worst_cell = "%s: %s" % (piece_name(d), "%.2f%%" % (100 * v) if is_rate else "%.4f" % v)
        else:
            worst_cell = "n/a"
        w("| %s | %s | %s | %d with at least %d %s held out | %s |" % (
            name, fmt_stat(rand, is_rate), fmt_stat([v for _, v in piece], is_rate), len(piece), WORST_MIN_FILES,
            held, worst_cell))
    w("")
    w("- Lowest detection at Solo with one piece unseen, of the pieces with at least %d malicious-like "
      "files held out: %s." % (WORST_MIN_FILES, ranked_pieces(P, lambda d: (d["tp_s"], d["n_pos"]), min)))
    w("- Highest share of generated benign files flagged with one piece unseen, of the pieces with at "
      "least %d generated benign files held out, at Solo: %s; at Cascade: %s." % (
          WORST_MIN_FILES, ranked_pieces(P, lambda d: (d["fp_s_by"]["generated"], d["neg_by"]["generated"]), max),
          ranked_pieces(P, lambda d: (d["fp_c_by"]["generated"], d["neg_by"]["generated"]), max)))
    fl = {o: (sum(d["fp_c_by"][o] for d in S), sum(d["fp_s_by"][o] for d in S), sum(d["neg_by"][o] for d in S))
          for o in ORIGINS}
    all_c = sum(fl[o][0] for o in ORIGINS)
    w("- Benign files flagged over the random splits, by origin, at Cascade / at Solo, of the files "
      "scored: %s. %s of the %d benign files flagged at Cascade are generated, while generated files "
      "are %s of the benign files scored: pooled benign rates understate the generated files' rate."
      % ("; ".join("%s %d / %d of %d" % (o, fl[o][0], fl[o][1], fl[o][2]) for o in ORIGINS),
         pct(fl["generated"][0], all_c), all_c, pct(fl["generated"][2], sum(fl[o][2] for o in ORIGINS))))
    fams = sorted({g.split(":", 1)[1] for g in ctx["groups"] if g.startswith("gen:")})
    w("- The random splits overlap: %s. Their min-max is the spread of overlapping draws that share "
      "most of their training files, not a confidence interval." % overlap_text(S, fams))
    w("- Every setting chosen while held-out results were in view is listed in the next section. "
      "Detection of real malware is unmeasured (see Limits).")
    w("")


def overlap_text(S, fams):
    counts = {f: sum(("gen:" + f) in d["test_groups"] for d in S) for f in fams}
    lo, hi = min(counts.values()), max(counts.values())

    def at(k):
        return "%s: %s" % ("once" if k == 1 else "%d times" % k,
                           ", ".join(f for f in fams if counts[f] == k))
    return ("each generated family is held out between %d and %d times in %d splits (%s; %s)"
            % (lo, hi, len(S), at(hi), at(lo)))


def write_looks(w):
    w("## Settings chosen with held-out results in view")
    w("")
    w("Every choice made while held-out figures were in view, as the project's history records "
      "it, and which held-out data was looked at. The figures of those splits are in-sample for "
      "these choices and so somewhat optimistic. The fixed thresholds (Cascade %.6f, Solo %.5f) "
      "are the command line's and were not tuned here; the 1%%-false-positive columns tune their "
      "threshold on the test set and say so. The leave-one-piece-out splits and the by-origin "
      "figures were used to choose nothing." % (CASCADE_THRESHOLD, SOLO_THRESHOLD))
    w("")
    w("| setting | held-out data in view | how it was used |")
    w("|---|---|---|")
    for setting, seen, how in HELD_OUT_LOOKS:
        w("| %s | %s | %s |" % (setting, seen, how))
    w("")


def origin_note(rows, y, groups, man):
    """Which benign files the pipeline built, and which files of the
    open-source groups it fetched: a package built from the sources of an
    open-source build goes with that build's group (SAME_SOURCE)."""
    built = collections.Counter()
    fetched_in_oss = collections.Counter()
    for r, label, g in zip(rows, y, groups):
        if label != 0:
            continue
        kind = group_kind(g)
        if r[0] in man:
            built[kind] += 1
        elif kind == "open-source build":
            fetched_in_oss[r[3]] += 1
    text = ("The pipeline built %d of the benign files: %d generated and %d open-source builds."
            % (sum(built.values()), built["generated"], built["open-source build"]))
    if fetched_in_oss:
        text += (" The open-source groups also hold %d fetched files, the PyPI wheels of the same "
                 "projects (%s), which go with the builds so that no split puts one on each side; "
                 "the table counts them as open-source builds." % (
                     sum(fetched_in_oss.values()),
                     ", ".join("`%s` %d" % (k, v) for k, v in sorted(fetched_in_oss.items()))))
    return text


def packed_text(rows, y, man):
    """How many files of each class the manifest lists as packed. The
    manifest covers the files the pipeline built (generated programs and
    open-source builds); fetched files come as published, so a class's share
    among the built files is given too where the two differ."""
    parts = []
    for label, cls in ((0, "benign"), (1, "malicious-like")):
        mine = [r[0] for r, lb in zip(rows, y) if lb == label]
        built = [p for p in mine if p in man]
        k = sum(man[p]["packed"] for p in built)
        text = "%d of the %d %s files, %s" % (k, len(mine), cls, pct(k, len(mine)))
        if len(built) != len(mine):
            text += ", or %d of the %d that the pipeline built, %s" % (k, len(built), pct(k, len(built)))
        parts.append(text)
    return "the manifest lists as packed " + "; ".join(parts)


def write_report(path, ctx):
    rows, y, groups = ctx["rows"], ctx["y"], ctx["groups"]
    lines = []
    w = lines.append
    w("# Embedded model: training and evaluation report")
    w("")
    w("Written by `tools/train_model.py` from its own run (do not edit by hand; rerun "
      "`tools/make_model.sh` or the train step). All figures below were measured by that run.")
    w("")
    write_summary(w, ctx)
    write_looks(w)
    w("## Model")
    w("")
    w("- LightGBM %s, %s objective, %d trees, %d features named Column_0..Column_%d, "
      "categorical features %s." % (lgb.__version__, PARAMS["objective"], NUM_TREES, FEATURE_COUNT,
                                     FEATURE_COUNT - 1, ", ".join(map(str, CATEGORICAL))))
    w("- Deterministic settings: seed %d, deterministic=%s, force_row_wise=%s, num_threads=%d; "
      "benign rows weighted %.1f, malicious-like rows 1.0." % (
          SEED, str(PARAMS["deterministic"]).lower(), str(PARAMS["force_row_wise"]).lower(), THREADS,
          BENIGN_WEIGHT))
    w("- Shipped model: trained on every file of the corpus. Text model %d bytes "
      "(SHA-256 `%s`), zlib level 9 asset %d bytes." % (ctx["model_bytes"], ctx["model_sha"], ctx["asset_bytes"]))
    w("- Evaluation models: same settings, each trained without its split's held-out groups; "
      "all figures under \"Held-out evaluation\" are their scores on those groups. The shipped "
      "model is never scored on held-out data.")
    w("")
    man = ctx["manifest"]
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
      "names, network/password/download/registry vocabulary, and packing by upx 3.96 (%s). "
      "Duplicate contents are counted once." % packed_text(rows, y, man))
    w("")
    w("| class | origin | group | files | packed by upx |")
    w("|---|---|---|---:|---:|")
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
    w(origin_note(rows, y, groups, man))
    w("")
    w("## Held-out evaluation")
    w("")
    w("%d random group splits (seeds %s): each holds out %d%% of each class's groups of each kind "
      "(generated families, open-source projects, fetched groups). Training files that embed a "
      "held-out file (droppers, installers) are left out of that split's training (%s files per "
      "split). The settings chosen on some of these splits are listed above; the thresholds are "
      "the command line's." % (len(SPLIT_SEEDS), ", ".join(map(str, SPLIT_SEEDS)), int(100 * TEST_GROUP_SHARE),
                               "-".join(str(v) for v in sorted({min(ctx["dropped"]), max(ctx["dropped"])}))))
    w("")
    S = ctx["splits"]
    stats_table(w, "over the %d random splits" % len(S), S)
    w("")
    w("Per split (Cascade %.6f and Solo %.5f are the command line's fixed thresholds; the last "
      "column's threshold is tuned on that split's test set, so it is optimistic):" % (CASCADE_THRESHOLD, SOLO_THRESHOLD))
    w("")
    split_table(w, "seed: held-out generated families", S, lambda d: "%d: %s" % (
        d["seed"], ", ".join(g.split(":", 1)[1] for g in d["test_groups"] if g.startswith("gen:"))))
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
    P = ctx["pieces"]
    w("### Leave-one-piece-out splits")
    w("")
    w("One split for each template piece that at least %d generated files use (%d pieces): a "
      "string table (`ben/...` for the benign vocabulary, which malicious-like programs also carry "
      "as cover; `mal/...` for the malicious-like one) or an API group. Each holds out every "
      "generated file, of either class, whose manifest lists the piece, and the fetched and "
      "open-source groups of seed %d's random split, so that every piece split is scored against "
      "the same non-generated benign files; training files that embed a held-out file are left out "
      "as above. The families themselves stay in training with their other pieces. A piece used by "
      "one class only gives a split without the other class's generated files. Where no generated "
      "benign file is held out (a piece of malicious-like programs only), the benign side is the "
      "fetched and open-source files alone (over all piece splits, %d of %d such files flagged at "
      "Cascade); the AUCs and the tuned-threshold detection of such a split would say little and "
      "are n/a, while its detection at the fixed thresholds stands."
      % (PIECE_MIN_FILES, len(P), SPLIT_SEEDS[0],
         sum(d["fp_c_by"][o] for d in P for o in ORIGINS if o != "generated"),
         sum(d["neg_by"][o] for d in P for o in ORIGINS if o != "generated")))
    w("")
    stats_table(w, "over the %d piece splits" % len(P), P)
    w("")
    split_table(w, "held-out piece", P, piece_name)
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
    gg = dict(ctx["gain_groups"])
    w("- Detection of real malware is unmeasured. The malicious-like class is synthetic: inert "
      "programs of the project's own generator that carry static traits, not real malware, and the "
      "corpus holds no real malware at all. Every rate above says how well the model separates "
      "these two synthetic classes on held-out groups or pieces; none of them is a detection rate "
      "for malware in the wild.")
    w("- The model fires on the generator's vocabulary. Of the shipped model's total split gain, "
      "%s is on string features and %s on import features (by feature group: %s). With one "
      "string table or API group unseen, detection at Solo drops as low as %s (of the pieces with "
      "at least %d malicious-like files held out; see the leave-one-piece-out splits)." % (
          "%.0f%%" % (100 * gg["strings"]), "%.0f%%" % (100 * gg["imports"]),
          ", ".join("%s %.1f%%" % (n, 100 * v) for n, v in ctx["gain_groups"]),
          ranked_pieces(ctx["pieces"], lambda d: (d["tp_s"], d["n_pos"]), min, 1), WORST_MIN_FILES))
    fewest = min(d["n_neg"] for d in ctx["splits"])
    w("- With %d to %d held-out benign files per random split, a false-positive rate under %s (one "
      "file of the smallest) cannot be told from zero." % (
          fewest, max(d["n_neg"] for d in ctx["splits"]), pct(1, fewest)))
    w("- Files that are packed carry almost nothing of their class, and both classes are packed: a "
      "packed malicious-like file is mostly not detected, by design.")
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
    origins = np.array([group_kind(g) for g in groups], dtype=object)
    splits, dropped = [], []
    group_pool = {}
    packed_pool = dict(fp_s=0, fp_c=0, tp_s=0, tp_c=0, neg=0, pos=0)
    is_packed = np.array([manifest.get(r[0], {}).get("packed", False) for r in rows])
    t2 = time.time()
    drawn = []
    for seed in SPLIT_SEEDS:
        test_mask, test_groups = split_groups(groups, y, seed)
        train_mask, n_drop = leak_free_training(rows, test_mask, manifest)
        drawn.append((seed, test_mask, test_groups, train_mask, n_drop))
    results = [run_split(X, y, d[3], d[1], perturb) for d in drawn]
    for (seed, test_mask, test_groups, train_mask, n_drop), (st, moved) in zip(drawn, results):
        yt = y[test_mask]
        d = summarize(yt, st, origins[test_mask])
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
    non_gen = origins != "generated"
    grid = []
    for (kind, name), idx in sorted(piece_users(rows, manifest).items()):
        if len(idx) < PIECE_MIN_FILES:
            continue
        uses = np.zeros(len(rows), dtype=bool)
        uses[idx] = True
        test_mask = (uses & ~non_gen) | (base_mask & non_gen)
        train_mask, n_drop = leak_free_training(rows, test_mask, manifest)
        grid.append((kind, name, test_mask, train_mask, n_drop))
    results = [run_split(X, y, g[3], g[2], []) for g in grid]
    pieces = []
    for (kind, name, test_mask, _, n_drop), (st, _) in zip(grid, results):
        d = summarize(y[test_mask], st, origins[test_mask])
        d.update(kind=kind, piece=name, dropped=n_drop)
        pieces.append(d)
        print("train_model: piece split %s %s: AUC %.4f, Solo FP %d/%d, detected %d/%d"
              % (kind, name, d["auc"], d["fp_s"], d["n_neg"], d["tp_s"], d["n_pos"]))
    timings.append(("%d leave-one-piece-out split models" % len(pieces), time.time() - t3))

    lib_groups = sorted({g for g in groups if g.startswith("lib:")})
    write_report(a.report, dict(rows=rows, y=y, groups=groups, manifest=manifest, splits=splits, dropped=dropped,
                                pieces=pieces, traits=traits, top_strings=top_strings,
                                counter_names=string_counter_names(), group_pool=group_pool,
                                packed_pool=packed_pool, lib_groups=lib_groups, final_scores=final_scores,
                                gain_groups=gain_by_group(gain),
                                timings=timings, stage_times=load_stage_times(a.stage_times),
                                model_bytes=len(text), asset_bytes=len(asset),
                                model_sha=hashlib.sha256(text).hexdigest()))
    return 0

if __name__ == "__main__":
    sys.exit(main())

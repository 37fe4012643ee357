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

Evaluation holds out whole source groups (a package, or a generator family),
never single files. The shipped model is then trained on every group with the
same settings; the report gives the held-out figures of the evaluation model
and says so.
"""
import argparse
import hashlib
import os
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
BENIGN_WEIGHT = 4.0

PARAMS = {
    "objective": "binary",
    "boosting": "gbdt",
    "learning_rate": 0.03,
    "num_leaves": 31,
    "max_depth": -1,
    "min_data_in_leaf": 5,
    # Leaves of well-fit rows carry tiny hessians; the usual minimum (1e-3)
    # would leave later trees without a split and stop training before 1000
    # trees. Zero is not allowed either: it admits empty categorical sides.
    "min_sum_hessian_in_leaf": 1e-6,
    "min_gain_to_split": 0.0,
    "lambda_l2": 1.0,
    "feature_fraction": 0.5,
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


def split_groups(sources, y):
    """Deterministic held-out groups: the same share of each class's groups,
    chosen by a hash of the group name, not by position or by file."""
    groups = {}
    for s, label in zip(sources, y):
        groups.setdefault(s, set()).add(int(label))
    test = set()
    for label in (0, 1):
        names = sorted(g for g, labels in groups.items() if labels == {label})
        ranked = sorted(names, key=lambda g: hashlib.sha256(("%d:%s" % (SEED, g)).encode()).hexdigest())
        # keep the generated families and the fetched packages each represented
        for kind in ("gen:", ""):
            part = [g for g in ranked if g.startswith(kind)] if kind else \
                [g for g in ranked if not g.startswith("gen:")]
            k = max(1, int(round(len(part) * TEST_GROUP_SHARE))) if part else 0
            test.update(part[:k])
    return np.array([s in test for s in sources]), sorted(test)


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


def composition(rows, y, test_mask):
    kinds = {}
    for r, label, t in zip(rows, y, test_mask):
        src = r[3]
        kind = src.split(":", 1)[0]
        fam = src if kind == "gen" else kind
        key = (int(label), kind if kind != "gen" else "generated", fam if kind == "gen" else "")
        d = kinds.setdefault(key, [0, 0, set()])
        d[1 if t else 0] += 1
        d[2].add(src)
    return kinds


def write_report(path, rows, y, test_mask, test_groups, eval_scores, final_train_scores, timings,
                 model_bytes, asset_bytes, model_sha):
    yt = y[test_mask]
    st = eval_scores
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
      "(SHA-256 `%s`), zlib level 9 asset %d bytes." % (model_bytes, model_sha, asset_bytes))
    w("- Evaluation model: same settings, trained without the held-out groups; the figures "
      "below are its scores on those groups.")
    w("")
    w("## Corpus")
    w("")
    w("Benign: DLL/PYD/EXE files from pinned Windows wheels on PyPI and Windows builds from "
      "pinned npm packages, plus benign programs of the project's own generator. Malicious-like: "
      "inert programs of the same generator that carry static traits of malware (suspicious "
      "imports that are never called, persistence/PowerShell/URL strings, encrypted blobs, "
      "overlays, writable+executable sections, odd headers, packed layouts). Duplicate contents "
      "are counted once.")
    w("")
    w("| class | origin | group | train files | held-out files |")
    w("|---|---|---|---:|---:|")
    comp = composition(rows, y, test_mask)
    tot = [0, 0, 0, 0]
    for (label, kind, fam), (ntr, nte, srcs) in sorted(comp.items()):
        cls = "benign" if label == 0 else "malicious-like"
        grp = fam.split(":", 1)[1] if fam else "%d packages" % len(srcs)
        w("| %s | %s | %s | %d | %d |" % (cls, kind, grp, ntr, nte))
        tot[label * 2] += ntr
        tot[label * 2 + 1] += nte
    w("| benign | all | | %d | %d |" % (tot[0], tot[1]))
    w("| malicious-like | all | | %d | %d |" % (tot[2], tot[3]))
    w("")
    w("Held-out groups (whole packages and whole generator families): %s." %
      ", ".join("`%s`" % g for g in test_groups))
    w("")
    w("## Held-out evaluation")
    w("")
    w("- Files: %d benign, %d malicious-like." % (int((yt == 0).sum()), int((yt == 1).sum())))
    w("- ROC AUC: %.4f" % roc_auc(yt, st))
    w("")
    w("| operating point | threshold | false positives | false-positive rate | detected | detection rate |")
    w("|---|---:|---:|---:|---:|---:|")
    for name, thr in (("Cascade default", CASCADE_THRESHOLD), ("Solo default", SOLO_THRESHOLD)):
        r = rates_at(yt, st, thr)
        w("| %s | %.6f | %d / %d | %s | %d / %d | %s |" % (name, thr, r["fp"], r["neg"],
                                                           pct(r["fp"], r["neg"]), r["tp"], r["pos"],
                                                           pct(r["tp"], r["pos"])))
    for name, fpr in (("1% false positives", 0.01), ("0.1% false positives", 0.001)):
        thr, r = detection_at_fpr(yt, st, fpr)
        w("| %s | %.6f | %d / %d | %s | %d / %d | %s |" % (name, thr, r["fp"], r["neg"],
                                                           pct(r["fp"], r["neg"]), r["tp"], r["pos"],
                                                           pct(r["tp"], r["pos"])))
    w("")
    nneg = int((yt == 0).sum())
    if nneg and nneg < 1000:
        w("With %d held-out benign files, the 0.1%% row allows no false positive at all; "
          "it is a bound, not a measured rate." % nneg)
        w("")
    w("Per held-out group (share flagged at each default threshold):")
    w("")
    w("| group | class | files | flagged at %.6f | flagged at %.5f |" % (CASCADE_THRESHOLD, SOLO_THRESHOLD))
    w("|---|---|---:|---:|---:|")
    src_t = [r[3] for r, t in zip(rows, test_mask) if t]
    for g in test_groups:
        m = np.array([s == g for s in src_t])
        if not m.any():
            continue
        label = int(yt[m][0])
        w("| %s | %s | %d | %s | %s |" % (g, "benign" if label == 0 else "malicious-like", int(m.sum()),
                                         pct(int((st[m] >= CASCADE_THRESHOLD).sum()), int(m.sum())),
                                         pct(int((st[m] >= SOLO_THRESHOLD).sum()), int(m.sum()))))
    w("")
    w("## Shipped model on its own training data")
    w("")
    w("A sanity check only (not an estimate of real-world rates):")
    w("")
    for name, thr in (("Cascade default", CASCADE_THRESHOLD), ("Solo default", SOLO_THRESHOLD)):
        r = rates_at(y, final_train_scores, thr)
        w("- %s %.6f: %d / %d benign flagged, %d / %d malicious-like flagged." %
          (name, thr, r["fp"], r["neg"], r["tp"], r["pos"]))
    w("")
    w("## Limits")
    w("")
    w("The malicious-like class is synthetic: inert programs that carry static traits, not real "
      "malware. The rates above say how well the model separates these two classes on unseen "
      "packages and families; they are not a measurement of detection of real malware in the wild.")
    w("")
    w("## Rebuilding")
    w("")
    w("- Everything, from pinned downloads to the asset: `tools/make_model.sh` (needs "
      "`tools/corpus/setup.sh`'s packages: MinGW-w64 cross compilers, npm, and a venv with "
      "`tools/requirements-train.txt`; the script runs that setup itself).")
    w("- After a change to the feature extractor, on the corpus already on disk: "
      "`tools/make_model.sh --from extract` (rebuilds `batch_extract`, the matrix, the model, "
      "the asset and this report).")
    w("- Training alone on an existing matrix: `tools/make_model.sh --from train`.")
    w("- Determinism check: `tools/train_model.py ... --check-determinism` trains the shipped "
      "model twice and fails unless both model texts are byte-identical.")
    w("")
    w("## Timings of this run")
    w("")
    for k, v in timings:
        w("- %s: %.1f s" % (k, v))
    w("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--matrix", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--model-out", required=True)
    ap.add_argument("--asset", required=True)
    ap.add_argument("--report", required=True)
    ap.add_argument("--check-determinism", action="store_true",
                    help="train the shipped model a second time and compare the texts")
    a = ap.parse_args()

    timings = []
    t0 = time.time()
    X, y, sources, rows = load(a.matrix, a.index)
    test_mask, test_groups = split_groups(sources, y)
    print("train_model: %d rows (%d benign, %d malicious-like), %d held out in %d groups"
          % (len(y), int((y == 0).sum()), int((y == 1).sum()), int(test_mask.sum()), len(test_groups)))
    t1 = time.time()
    timings.append(("load", t1 - t0))

    eval_model = train(X[~test_mask], y[~test_mask])
    eval_scores = eval_model.predict(X[test_mask], num_threads=THREADS)
    t2 = time.time()
    timings.append(("evaluation model (train + score)", t2 - t1))

    final = train(X, y)
    final.save_model(a.model_out)
    final_scores = final.predict(X, num_threads=THREADS)
    t3 = time.time()
    timings.append(("shipped model (train + save)", t3 - t2))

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
    write_report(a.report, rows, y, test_mask, test_groups, eval_scores, final_scores, timings,
                 len(text), len(asset), hashlib.sha256(text).hexdigest())
    print("train_model: model %d bytes (sha256 %s), asset %d bytes"
          % (len(text), hashlib.sha256(text).hexdigest(), len(asset)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes seeds for the model-loading fuzz target.

The embedded model's text (inflated from assets/model_compressed.bin), the
same model cut to its first three trees, the small models LightGBM wrote in
tests/fixtures/models (every objective with one output per row, rf, dart,
linear and categorical trees, missing values), small hand-made models (a
split, a categorical split, a linear tree, a declared tree_sizes, "\\r\\n"
line ends), and near misses of them that once broke a loader or that
LightGBM's number readers take otherwise than a correct reader.
Usage: make_model_seeds.py OUTDIR
"""
import gzip
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FEATURES = 2568


def header(objective="binary sigmoid:1", extra=()):
    return ["tree", "version=v4", "num_class=1", "num_tree_per_iteration=1", "label_index=0",
            f"max_feature_idx={FEATURES - 1}", f"objective={objective}",
            "feature_names=" + " ".join(f"Column_{i}" for i in range(FEATURES)),
            "feature_infos=" + " ".join("[0:1]" for _ in range(FEATURES)), *extra, ""]


SPLIT = ["num_leaves=3", "num_cat=0", "split_feature=0 700", "split_gain=2 1",
         "threshold=0.5 1e-35", "decision_type=2 10", "left_child=-1 -2", "right_child=1 -3",
         "leaf_value=-0.25 0.5 1.5", "leaf_weight=1 1 1", "leaf_count=3 2 1",
         "internal_value=0 0.1", "internal_weight=3 2", "internal_count=6 3", "is_linear=0",
         "shrinkage=0.1"]
CATEGORICAL = ["num_leaves=2", "num_cat=1", "split_feature=2", "split_gain=1", "threshold=0",
               "decision_type=1", "left_child=-1", "right_child=-2", "leaf_value=0.1 0.9",
               "leaf_weight=1 1", "leaf_count=1 1", "internal_value=0", "internal_weight=1",
               "internal_count=2", "cat_boundaries=0 2", "cat_threshold=4294967295 1",
               "is_linear=0", "shrinkage=1"]
LINEAR = ["num_leaves=2", "num_cat=0", "split_feature=5", "split_gain=1", "threshold=3",
          "decision_type=2", "left_child=-1", "right_child=-2", "leaf_value=0.1 0.2",
          "leaf_weight=1 1", "leaf_count=1 1", "internal_value=0", "internal_weight=1",
          "internal_count=2", "is_linear=1", "leaf_const=0.5 -0.5", "num_features=2 1",
          "leaf_features=0 2567  9 ", "leaf_coeff=0.25 -1e-3  2 ", "shrinkage=1"]
ONE_LEAF = ["num_leaves=1", "num_cat=0", "split_feature=", "threshold=", "leaf_value=0.75",
            "leaf_count=1", "is_linear=0", "shrinkage=1"]


def model(trees, objective="binary sigmoid:1", sizes=False, newline="\n"):
    blocks = [f"Tree={i}\n" + "\n".join(t) + "\n\n\n" for i, t in enumerate(trees)]
    extra = ["tree_sizes=" + " ".join(str(len(b)) for b in blocks)] if sizes else []
    text = "\n".join(header(objective, extra)) + "\n" + "".join(blocks) + "end of trees\n"
    return text.replace("\n", newline)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        "split": model([SPLIT, ONE_LEAF]),
        "categorical": model([CATEGORICAL], objective="regression"),
        "linear": model([LINEAR, ONE_LEAF], objective="cross_entropy"),
        "sizes": model([SPLIT, CATEGORICAL, LINEAR], sizes=True),
        "crlf": model([SPLIT], newline="\r\n"),
    }
    # Texts that once crashed, hung or ballooned a loader: near misses to mutate.
    split = seeds["split"]
    seeds.update({
        "sizes_past_text": split.replace("feature_infos=", "tree_sizes=1048576 1\nfeature_infos="),
        "per_iteration_0": split.replace("num_tree_per_iteration=1", "num_tree_per_iteration=0"),
        "multiclass": split.replace("binary sigmoid:1", "multiclass num_class:3"),
        "leaves_huge": split.replace("num_leaves=3", "num_leaves=1500000000", 1),
        "tab_child": split.replace("right_child=1 -3", "right_child=\t1 -3"),
        "tree_words": split.replace("Tree=0", "x=" + "Tree=" * 1000 + "\nTree=0", 1),
        "sigmoid_long_one": split.replace("sigmoid:1", "sigmoid:1" + "0" * 400 + "e-400"),
        "sigmoid_long_zero": split.replace("sigmoid:1", "sigmoid:0." + "0" * 400 + "1e401"),
        "sigmoid_below_range": split.replace("sigmoid:1", "sigmoid:1e-400"),
        "subnormal_coefficient": seeds["linear"].replace("leaf_coeff=0.25", "leaf_coeff=1e-310"),
        "long_leaf_value": split.replace("leaf_value=-0.25", "leaf_value=1" + "0" * 400 + "e-400"),
        "infinite_threshold": split.replace("threshold=0.5 1e-35", "threshold=inf -inf"),
        "label_index_min": split.replace("label_index=0", "label_index=-2147483648"),
        # LightGBM cut this names line at its one other '=' and found a name too few.
        "lone_equals_name": split.replace(" Column_2567\n", " =\n"),
    })
    for path in sorted((ROOT / "tests" / "fixtures" / "models").glob("*.txt.gz")):
        seeds["lightgbm_" + path.name[:-len(".txt.gz")]] = gzip.decompress(path.read_bytes()).decode()
    asset = ROOT / "assets" / "model_compressed.bin"
    if asset.is_file():
        text = zlib.decompress(asset.read_bytes()).decode("ascii")
        seeds["embedded"] = text
        head = "".join(line for line in text[:text.index("Tree=3\n")].splitlines(True)
                       if not line.startswith("tree_sizes="))
        seeds["embedded_3_trees"] = head + "end of trees\n"
    for name, text in seeds.items():
        (out / name).write_text(text, newline="")


if __name__ == "__main__":
    main()

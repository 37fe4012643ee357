#!/usr/bin/env python3
"""Writes crafted LightGBM text models that push model loading and scoring to
their limits: the models of the robustness notes' model tables.

Usage:
    bench/crafted_models.py RECIPE OUT     a named model (--list names them)
    bench/crafted_models.py LAYOUT OUT     a model of the parts LAYOUT lists
    bench/crafted_models.py --stubs DIR N  N copies of a 64-byte PE stub
    bench/crafted_models.py --count FILE...
        what the check counts for each model file: trees, the bytes budgeted
        for LightGBM, the steps of the longest walk
    bench/crafted_models.py --measure BINARY [--scans N] [--repeat R]
                            [RECIPE|LAYOUT|FILE ...]
        loads each model (every recipe by default; a FILE as it is) with
        BINARY --solo -q -m under /usr/bin/time -v, R times (1 by default)
        with one stub and R times with N (100 by default), and prints the
        median wall time, the peak RSS and the time a scanned file adds

LAYOUT is a comma-separated list of parts, written one after the other:
    trees:N[:L]           N trees of L leaves (balanced; 1 by default)
    linear_trees:N:L[:C]  N linear trees of L leaves (balanced), C coefficients
                          a leaf (none by default: no num_features line)
    balanced:L            one balanced tree of L leaves
    chain:D[:X]           one tree whose walk takes D steps, its nodes in random
                          order among those of a balanced subtree of X more
                          leaves hung off the root
    chains:N:D[:X]        N such trees
    coefficients:C        one linear one-leaf tree whose leaf has C coefficients
    categories:W[:N]      N trees (1 by default) of one categorical split whose
                          category set has W words
    products:C[:V[:N]]    N linear one-leaf trees (1 by default) whose leaf has C
                          coefficients of V (1.0000000000000002e-100 by default)
                          on feature 7, which is 0.96875 in the stub
    leaf_sums:A:B:N       N one-leaf trees whose leaf values are A and B by turns
    const_sums:A:B:N      N one-leaf linear trees whose constants are A and B by
                          turns (their leaf values 0)
    names:BYTES           (header) feature_names of about BYTES bytes, its last
                          name "a=a=a..."
    long                  (flag) every number written with 23-24 characters
    long_const            (flag) only the linear constants so written
    negative              (flag) every leaf value, constant, coefficient and
                          threshold negative (24 characters with `long`;
                          0 then goes right at every split)
    categorical           (flag) every split a categorical one, with a category
                          set of its own
    ordered               (flag) chains' nodes numbered in the order the walk
                          meets them, each the next of its parent
    mixed                 (flag) half the splits of chains, at random, send 0
                          (as a missing value) to their default side
    scattered_sets        (flag) chains' category sets in random order
    set_words:W           (flag) every category set W words long (1 by default),
                          the walk's category in its first word
    subnormal             (flag) every number written as 1e-310 or -1e-310
    subnormal_thresholds  (flag) only the thresholds so written
By hand: /usr/bin/time -v build/quorvane --solo -s -m OUT stub.exe

Every tree is written in few bytes: only the fields LightGBM needs, no
decision types (0: a plain numerical split). Every split and coefficient
reads feature 2, which is 0 in the stub, and every threshold is above 0
(0 goes left) or below it (0 goes right), so the walk a scanned file takes is
fixed by the model.
"""
import random
import re
import sys
from pathlib import Path

FEATURES = 2568
# A feature that is 0 in the stub: every split and coefficient reads it.
ZERO_FEATURE = 2
# A feature between 0 and 1 in the stub (the share of byte 0), read by the
# coefficients of `products`.
BYTE_0_SHARE = 7


class Numbers:
    """How numbers are written, by the flags of a LAYOUT: short ("1", "-1",
    "0") or as long as a checked number can be (the check writes each in its
    shortest form); with `long_const` only the linear constants long; with
    `subnormal` every number 1e-310 or -1e-310, with `subnormal_thresholds`
    only the thresholds; with `negative` every number below 0."""

    LONG = "1.0000000000000002e-100"
    TINY = "1e-310"

    def __init__(self, flags):
        long, tiny = "long" in flags, "subnormal" in flags
        tiny_thresholds = tiny or "subnormal_thresholds" in flags
        self.above = self.TINY if tiny_thresholds else self.LONG if long else "1"
        self.below = "-" + self.above if self.above != "1" else "-1"
        self.value = self.TINY if tiny else self.LONG if long else "0"
        # Short: no leaf_const line, which LightGBM reads as 0.
        self.const = self.TINY if tiny else self.LONG if long or "long_const" in flags else None
        self.word = "4294967294" if long else "0"  # category 0 stays out of the set
        if "negative" in flags:
            minus = lambda v: v if v is None or v.startswith("-") or v == "0" else "-" + v
            self.above, self.value, self.const = minus(self.above), minus(self.value), minus(self.const)
            self.below = self.above if self.above != "-1" else "-2"


def header(names_bytes=0):
    if names_bytes:
        last = "a=" * max(0, (names_bytes - 2 * FEATURES) // 2) + "a"
        names = "a " * (FEATURES - 1) + last
    else:
        names = " ".join(f"Column_{i}" for i in range(FEATURES))
    return ("tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\n"
            f"max_feature_idx={FEATURES - 1}\nobjective=regression\n"
            f"feature_names={names}\n"
            "feature_infos=" + " ".join("none" for _ in range(FEATURES)) + "\n\n")


def join(values):
    return " ".join(map(str, values))


class Tree:
    """A tree under construction: nodes and leaves numbered as made."""

    def __init__(self):
        self.left, self.right, self.go_left = [], [], []
        self.leaves = 0

    def node(self):
        self.left.append(None)
        self.right.append(None)
        self.go_left.append(True)
        return len(self.left) - 1

    def leaf(self):
        self.leaves += 1
        return ~(self.leaves - 1)

    def balanced(self, leaves):
        """A balanced subtree of `leaves` leaves; returns its child index."""
        if leaves == 1:
            return self.leaf()
        root = self.node()
        todo = [(root, leaves)]
        while todo:
            n, k = todo.pop()
            for side, part in (("left", k // 2), ("right", k - k // 2)):
                child = self.leaf() if part == 1 else self.node()
                getattr(self, side)[n] = child
                if part > 1:
                    todo.append((child, part))
        return root

    def text(self, num, scatter=None, linear=None, categorical=False, mixed=None, sets=None,
             set_words=1):
        """The tree's fields. `scatter`: a random generator that renumbers
        every node but the root (the walk then jumps about its arrays).
        `linear`: None for a plain tree; else a linear tree, with the number
        of coefficients of each leaf (an empty list: no num_features line, so
        no coefficients). `categorical`: each split tests whether category 0
        is in a set of its own (in the set goes left). `mixed`: a random
        generator that makes each numerical split either a plain one or one
        where 0 is missing and goes to the default side, so that a walk
        takes a different branch of LightGBM's decision at each split.
        `set_words`: the words of each category set."""
        n = len(self.left)
        perm = list(range(n))
        if scatter and n > 2:
            rest = perm[1:]
            scatter.shuffle(rest)
            perm[1:] = rest
        left, right, thr, kind = [0] * n, [0] * n, [""] * n, [0] * n
        for old in range(n):
            new = perm[old]
            left[new] = self.left[old] if self.left[old] < 0 else perm[self.left[old]]
            right[new] = self.right[old] if self.right[old] < 0 else perm[self.right[old]]
            thr[new] = num.above if self.go_left[old] else num.below
            if mixed and mixed.random() < 0.5:
                # Zero as missing (4), going left by default (2) or right.
                kind[new] = 6 if self.go_left[old] else 4
                thr[new] = num.below if self.go_left[old] else num.above
        leaves = max(self.leaves, 1)
        lines = [f"num_leaves={leaves}", f"num_cat={n if categorical else 0}"]
        if categorical:
            # Set i is node i's (or, with `sets`, a random generator, a set at
            # random), bit 0 set where the walk goes left.
            words = ["1" if t == num.above else "0" for t in thr]
            thr = list(range(n))
            if sets:
                sets.shuffle(thr)
                placed = [""] * n
                for node, at in enumerate(thr):
                    placed[at] = words[node]
                words = placed
            words = [join([w] + ["0"] * (set_words - 1)) for w in words]
        if n or linear is not None:  # a linear tree's node fields are read even when empty
            lines += ["split_feature=" + join([ZERO_FEATURE] * n), "threshold=" + join(thr),
                      "left_child=" + join(left), "right_child=" + join(right)]
        if categorical:
            lines += ["decision_type=" + join([1] * n),
                      "cat_boundaries=" + join(range(0, set_words * n + 1, set_words)),
                      "cat_threshold=" + join(words)]
        elif mixed:
            lines.append("decision_type=" + join(kind))
        lines.append("leaf_value=" + join([num.value] * leaves))
        lines.append("is_linear=0" if linear is None else "is_linear=1")
        if linear is not None and num.const:
            lines.append("leaf_const=" + join([num.const] * leaves))
        if linear:
            total = sum(linear)
            lines += ["num_features=" + join(linear),
                      "leaf_features=" + join([ZERO_FEATURE] * total),
                      "leaf_coeff=" + join([num.value] * total)]
        return "\n".join(lines) + "\n"


def chain(depth, extra_leaves=0, rng=None):
    """A tree whose walk takes `depth` steps, turning left or right at
    random, with `extra_leaves` more leaves in a balanced subtree hung off
    the root."""
    t = Tree()
    turn = rng or random.Random(1)
    prev = None
    for step in range(depth):
        n = t.node()
        if prev is not None:
            (t.left if t.go_left[prev] else t.right)[prev] = n
        t.go_left[n] = turn.random() < 0.5
        off = t.balanced(extra_leaves) if step == 0 and extra_leaves else t.leaf()
        (t.right if t.go_left[n] else t.left)[n] = off
        prev = n
    if prev is not None:
        (t.left if t.go_left[prev] else t.right)[prev] = t.leaf()
    return t


def categories(words, num):
    return "\n".join([
        "num_leaves=2", "num_cat=1", f"split_feature={ZERO_FEATURE}", "threshold=0",
        "decision_type=1", "left_child=-1", "right_child=-2", f"leaf_value={num.value} {num.value}",
        f"cat_boundaries=0 {words}", "cat_threshold=" + join([num.word] * words), "is_linear=0"]) + "\n"


def products(count, value):
    """One linear one-leaf tree whose leaf has `count` coefficients of
    `value`, each on feature 7 (byte 0's share of the file: 0.96875 in the
    stub), so that a scanned file takes `count` products."""
    return "\n".join([
        "num_leaves=1", "num_cat=0", "split_feature=", "threshold=", "left_child=", "right_child=",
        "leaf_value=0", "is_linear=1", "leaf_const=0", f"num_features={count}",
        "leaf_features=" + join([BYTE_0_SHARE] * count), "leaf_coeff=" + join([value] * count)]) + "\n"


def sums(first, second, count, linear):
    """`count` one-leaf trees, plain or linear, whose leaf values (or
    constants) are `first` and `second` by turns: a prediction adds them up
    one after the other."""
    def tree(v):
        lines = ["num_leaves=1", "num_cat=0", f"leaf_value={0 if linear else v}"]
        if linear:
            lines += ["split_feature=", "threshold=", "left_child=", "right_child=", "is_linear=1",
                      f"leaf_const={v}"]
        return "\n".join(lines) + "\n"
    a, b = tree(first), tree(second)
    return [(a if i % 2 == 0 else b, 1) for i in range(count)]


FLAGS = {"long", "long_const", "categorical", "ordered", "mixed", "scattered_sets", "subnormal",
         "subnormal_thresholds", "negative"}


def trees_of(layout):
    """The tree texts of a LAYOUT, and the header."""
    parts = layout.split(",")
    num = Numbers(parts)
    cat = "categorical" in parts
    rng = random.Random(2)
    # Chains' nodes in random order, or in the order the walk meets them.
    scatter = None if "ordered" in parts else rng
    mixed = random.Random(4) if "mixed" in parts else None
    sets = random.Random(5) if "scattered_sets" in parts else None
    set_words = next((int(p.split(":")[1]) for p in parts if p.startswith("set_words:")), 1)
    names = 0
    bodies = []
    for part in parts:
        kind, *args = part.split(":")
        # Numbers, but for the values of `products` and the sums, used as written.
        a = [int(x.replace("_", "")) for x in (args[:1] if kind == "products" else
                                               args[2:] if kind.endswith("_sums") else args)]
        if kind in FLAGS or kind == "set_words":
            continue
        if kind == "names":
            names = a[0]
        elif kind == "trees":
            t = Tree()
            t.balanced(a[1] if len(a) > 1 else 1)
            bodies.append((t.text(num, categorical=cat), a[0]))
        elif kind == "linear_trees":
            t = Tree()
            t.balanced(a[1])
            coefficients = [a[2]] * a[1] if len(a) > 2 else []
            bodies.append((t.text(num, linear=coefficients, categorical=cat), a[0]))
        elif kind == "balanced":
            t = Tree()
            t.balanced(a[0])
            bodies.append((t.text(num, categorical=cat), 1))
        elif kind == "chain":
            t = chain(a[0], a[1] if len(a) > 1 else 0)
            bodies.append((t.text(num, scatter=scatter, categorical=cat, mixed=mixed, sets=sets,
                                     set_words=set_words), 1))
        elif kind == "chains":
            for _ in range(a[0]):  # each in an order of its own
                t = chain(a[1], a[2] if len(a) > 2 else 0, rng)
                bodies.append((t.text(num, scatter=scatter, categorical=cat, mixed=mixed, sets=sets,
                                     set_words=set_words), 1))
        elif kind == "coefficients":
            bodies.append((Tree().text(num, linear=[a[0]]), 1))
        elif kind == "categories":
            bodies.append((categories(a[0], num), a[1] if len(a) > 1 else 1))
        elif kind in ("leaf_sums", "const_sums"):
            bodies += sums(args[0], args[1], a[0], kind == "const_sums")
        elif kind == "products":
            value = args[1] if len(args) > 1 else num.LONG
            bodies.append((products(a[0], value), int(args[2]) if len(args) > 2 else 1))
        else:
            sys.exit(f"unknown part {part!r}")
    return header(names), bodies


def model_text(layout):
    head, bodies = trees_of(layout)
    out = [head]
    i = 0
    for body, count in bodies:
        for _ in range(count):
            out.append(f"Tree={i}\n{body}\n")
            i += 1
    out.append("end of trees\n")
    return "".join(out)


RECIPES = {
    # Models that passed the check before the memory budget and the walk bound.
    # One tree of 4,000,000 leaves: a chain whose nodes stand in random order.
    "chain_4m_random": "chain:3999999",
    # 128 MiB of "a=a=a..." in the feature names.
    "names_128m": f"names:{(128 << 20) - 40_000},trees:1",
    # 499,999 linear trees of 8 leaves and one leaf of 8,000,000 coefficients.
    "linear_8_leaf_trees_and_8m_coefficients": "linear_trees:499999:8,coefficients:8000000",
    # The worst case the README stated before: 499,998 one-leaf linear trees,
    # a leaf of 8,000,000 coefficients, a balanced tree of 2,100,000 leaves.
    "readme_worst_before": "linear_trees:499998:1,coefficients:8000000,balanced:2100000",
    # 131,071 linear trees of two leaves and a linear tree of 2,097,154 leaves,
    # its constants long: the earlier weights, which counted a linear tree's
    # leaf as any other, took it at 100% of the budget.
    "linear_leaves_at_budget_before": "linear_trees:131071:2,linear_trees:1:2097154,long_const",
    # Subnormal arithmetic, which passed the check before coefficients had to
    # be 0 or at least 1e-250 in size: 4 million and 1 million coefficients
    # of the smallest normal double on a feature below 1, each product
    # subnormal.
    "subnormal_products": "products:4000000:2.2250738585072014e-308",
    "subnormal_products_1m": "products:1000000:2.2250738585072014e-308",
    # Subnormal sums, taken: 500,000 subnormal leaf values added up (twin:
    # trees_500k); leaf values and constants of the smallest normal size and
    # one step above it by turns, so that every sum after the first is
    # subnormal, and their twins of normal size.
    "subnormal_leaf_values": "trees:500000,subnormal",
    "subnormal_leaf_sums": "leaf_sums:2.2250738585072014e-308:-2.225073858507202e-308:500000",
    "normal_leaf_sums": "leaf_sums:1:-1.0000000000000002:500000",
    "subnormal_const_sums": "const_sums:2.2250738585072014e-308:-2.225073858507202e-308:500000",
    "normal_const_sums": "const_sums:1:-1.0000000000000002:500000",
    # Within the budget and the walk bound: the most coefficients the budget
    # allows at the smallest size now taken, on that feature; the longest
    # walk of walk_chains_and_coefficients with subnormal thresholds (only
    # compared, they are still taken).
    "smallest_products": "products:4194000:1e-250",
    "subnormal_thresholds": "chains:15:65535,coefficients:271344,subnormal_thresholds",
    # The most coefficients the budget allows (a coefficient counts 48 bytes,
    # 176 in the tree with the most): 15 million products a file, in 480
    # trees; 274,000 trees of 32 coefficients.
    "walk_products": "products:31250:1:480",
    "load_coefficients_in_small_trees": "linear_trees:274000:1:32",
    # At the tree cap: trees of one leaf, linear ones, and of two leaves
    # (LightGBM's smallest trees that split).
    "trees_500k": "trees:500000",
    "linear_trees_500k": "linear_trees:500000:1",
    "2_leaf_trees_500k": "trees:500000:2,long",
    # The most memory and load time within the budget and 128 MiB: linear
    # trees of two leaves (the most memory a budgeted byte), with one
    # coefficient a leaf; the most one-leaf linear trees, then long leaves or
    # coefficients with what is left; coefficients alone; a leaf of 2^21 + 1
    # coefficients (LightGBM's list of its tokens just doubled) after linear
    # trees; a linear tree of 2^20 + 1 leaves after linear trees; linear
    # trees of 8 leaves, as many as 128 MiB holds.
    "load_2_leaf_linear_trees": "linear_trees:480000:2,long",
    "load_2_leaf_linear_trees_with_coefficients": "linear_trees:333000:2:1,long",
    "load_linear_trees_and_leaves": "linear_trees:499999:1,balanced:633000,long",
    "load_linear_trees_and_coefficients": "linear_trees:499999:1,coefficients:921000,long",
    "load_coefficients": "coefficients:4194000,long",
    "load_trees_and_doubled_coefficients": "linear_trees:240000:2,coefficients:2097153,long",
    # The same with every number negative, so 24 characters long: passed the
    # weights that charged a coefficient's token alike whatever its length
    # (peak 749 to 751 MiB); then as many trees as the budget now allows.
    # Long negative leaf values and thresholds in a tree of many leaves.
    "load_trees_and_doubled_negative_coefficients_before":
        "linear_trees:240000:2,coefficients:2097153,long,negative",
    "load_trees_and_doubled_negative_coefficients":
        "linear_trees:207529:2,coefficients:2097153,long,negative",
    "load_linear_trees_and_negative_leaves": "linear_trees:499999:1,balanced:533545,long,negative",
    "load_trees_and_doubled_linear_leaves": "linear_trees:218000:2,linear_trees:1:1048577,long_const",
    "load_8_leaf_linear_trees": "linear_trees:186000:8,long",
    # The longest walks within the bound: chains of 65,535 splits out of
    # order (the most a split counts once) and a linear leaf, exactly
    # 1,000,000 steps; the same with splits in order (half a step each),
    # turning at random and half of them testing for a missing value; the
    # most trees with such chains; linear trees of two leaves; categorical
    # chains; a path of 24,000 splits among 2.6 million nodes in random order.
    "walk_chains_and_coefficients": "chains:15:65535,coefficients:271344",
    "walk_ordered_chains": "chains:30:65535,ordered,mixed,coefficients:270864",
    "walk_trees_and_chains": "linear_trees:499992:1,chains:5:65535,chains:2:16383",
    "walk_2_leaf_linear_trees": "linear_trees:480000:2",
    "walk_categorical_chains": "chains:7:65535,categorical",
    # Category sets of 25 words in random order, each split's word in a
    # cache line of its own: 10 chains passed at 983,035 steps before sets
    # were charged by their words; 3 chains and one of 25,000 splits within
    # the bound now; sets of 8 words (half a line) at the bound.
    "walk_category_sets_before": "chains:10:65535,categorical,scattered_sets,set_words:25",
    "walk_category_sets": "chains:3:65535,categorical,scattered_sets,set_words:25,chains:1:25000",
    "walk_category_half_lines": "chains:5:65535,categorical,scattered_sets,set_words:8",
    "walk_big_tree": "chain:24000:2580000",
}


def measure(binary, names, scans=100, repeat=1):
    """Writes each model, runs BINARY on it under /usr/bin/time -v with one
    stub (wall time, peak RSS, exit code) and with `scans` stubs, `repeat`
    times each, and prints a Markdown row: the load time is the median of
    the one-stub runs, the peak RSS the highest, and the time a scanned file
    adds the difference of the medians over scans - 1."""
    import os
    import statistics
    import subprocess
    import tempfile

    def timed(model, target):
        r = subprocess.run(["/usr/bin/time", "-v", binary, "--solo", "-q", "-m", model, target],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
        field = {k.strip(): v.strip() for k, _, v in
                 (line.partition(": ") for line in r.stderr.splitlines()) if _}
        minutes, _, secs = field["Elapsed (wall clock) time (h:mm:ss or m:ss)"].rpartition(":")
        wall = float(secs) + 60 * float(minutes or 0)
        rss = int(field["Maximum resident set size (kbytes)"]) / 1024
        error = next((line for line in r.stderr.splitlines() if line.startswith("Error loading")), "")
        return r.returncode, wall, rss, error

    with tempfile.TemporaryDirectory() as d:
        one, many = Path(d, "one"), Path(d, "many")
        stubs(one, 1)
        stubs(many, scans)
        print("| model | text bytes | exit | load s | peak MiB | ms a file | load average |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for name in names:
            if Path(name).is_file():  # a model file, measured as it is
                model = name
            else:
                model = str(Path(d, "model.txt"))
                Path(model).write_text(model_text(RECIPES.get(name, name)), newline="")
            size = os.path.getsize(model)
            runs = [timed(model, str(one)) for _ in range(repeat)]
            rc, error = runs[0][0], runs[0][3]
            wall = statistics.median(r[1] for r in runs)
            rss = max(r[2] for r in runs)
            per_file = ""
            if rc != 2:
                wall_many = statistics.median(timed(model, str(many))[1] for _ in range(repeat))
                per_file = f"{(wall_many - wall) / (scans - 1) * 1000:.1f}"
            note = f" ({error[len('Error loading model: '):][:60]}...)" if error else ""
            print(f"| {name}{note} | {size:,} | {rc} | {wall:.2f} | {rss:.0f} | {per_file} | "
                  f"{os.getloadavg()[0]:.1f} |", flush=True)


def check_weights():
    """The check's integer weights, by name, from src/app/model_text.h."""
    header = Path(__file__).resolve().parent.parent / "src/app/model_text.h"
    return {name: int(value.replace("'", "")) for name, value in re.findall(
        r"constexpr (?:int64_t|size_t) (\w+) = ([0-9']+);", header.read_text())}


def count(path):
    """What the check counts for a model file (src/app/model_text.h): its
    trees, the bytes budgeted for LightGBM and the steps of the longest
    walk. A mirror for the notes, for models the check takes; the check's
    own count decides, and its weights are read from its header."""
    w = check_weights()
    tree_bytes, leaf, linear_leaf = (w["MODEL_BYTES_PER_TREE"], w["MODEL_BYTES_PER_LEAF"],
                                     w["MODEL_BYTES_PER_LINEAR_LEAF"])
    coefficient, parsed = w["MODEL_BYTES_PER_COEFFICIENT"], w["MODEL_BYTES_PER_PARSED_COEFFICIENT"]
    long_number, short_chars = w["MODEL_BYTES_PER_LONG_NUMBER"], w["MODEL_SHORT_TOKEN_CHARS"]
    cat_set, word = w["MODEL_BYTES_PER_CATEGORY_SET"], w["MODEL_BYTES_PER_CATEGORY_WORD"]
    categorical_halves = w["WALK_HALF_STEPS_PER_CATEGORICAL_SPLIT"]
    line_halves, line_words = w["WALK_HALF_STEPS_PER_CATEGORY_LINE"], w["WALK_CATEGORY_WORDS_PER_LINE"]
    per_coefficients, nodes_per_step = w["WALK_COEFFICIENTS_PER_STEP"], w["WALK_NODES_PER_STEP"]
    trees = budget = parse = walk = 0  # walk: in half steps
    fields = {}

    def tree_done():
        nonlocal trees, budget, parse, walk
        leaves = int(fields["num_leaves"])
        linear = fields.get("is_linear", "0") == "1"
        nodes = leaves - 1
        trees += 1
        budget += tree_bytes + leaves * (leaf + (linear_leaf if linear else 0))
        walk += 2
        if leaves > 1 or linear:
            left = [int(v) for v in fields.get("left_child", "").split()]
            right = [int(v) for v in fields.get("right_child", "").split()]
            kinds = [int(v) for v in fields.get("decision_type", "").split()] or [0] * nodes
            per_step = 1 + nodes // nodes_per_step

            def halves(node, parent):
                if kinds[node] & 1:
                    return categorical_halves * per_step
                return 1 if node == parent + 1 else 2 * per_step

            longest = most_categorical = 0
            todo = [(0, halves(0, -2), kinds[0] & 1)] if nodes else []
            while todo:
                node, walked, categorical = todo.pop()
                longest = max(longest, walked)
                most_categorical = max(most_categorical, categorical)
                for child in (left[node], right[node]):
                    if child >= 0:
                        todo.append((child, walked + halves(child, node),
                                     categorical + (kinds[child] & 1)))
            words = 0
            if int(fields.get("num_cat", "0")) > 0:
                words = int(fields["cat_boundaries"].split()[-1])
                budget += int(fields["num_cat"]) * cat_set + words * word
            walk += longest + line_halves * min(most_categorical, words // line_words)
        coefficients = 0
        if linear and "num_features" in fields:
            counts = [int(v) for v in fields["num_features"].split()]
            coefficients = sum(counts)
            budget += coefficients * coefficient
            walk += 2 * ((max(counts) + per_coefficients - 1) // per_coefficients)
        # The numbers the check writes in more than short_chars characters
        # (Python's shortest form is as long as the check's for those).
        long_numbers = sum(len(repr(float(v))) > short_chars
                           for key in ("threshold", "leaf_value", "leaf_const", "leaf_coeff")
                           for v in fields.get(key, "").split())
        parse = max(parse, coefficients * parsed + long_numbers * long_number)
        fields.clear()

    in_tree = False
    with open(path, newline="") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith("Tree="):
                in_tree = True
            elif line == "end of trees":
                break
            elif in_tree and not line:
                if fields:
                    tree_done()
            elif in_tree:
                key, _, value = line.partition("=")
                fields[key] = value
    if fields:
        tree_done()
    return trees, budget + parse, walk / 2


def stubs(directory, count):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (directory / f"stub{i:05d}.exe").write_bytes(b"MZ" + bytes(62))


def main(argv):
    if argv[:1] == ["--list"]:
        for name, layout in RECIPES.items():
            print(f"{name}\t{layout}")
    elif len(argv) >= 2 and argv[0] == "--count":
        for path in argv[1:]:
            trees, budget, walk = count(path)
            print(f"{path}: {trees:,} trees, {budget / (1 << 20):,.1f} MiB budgeted, "
                  f"{walk:,.1f}".removesuffix(".0") + " walk steps")
    elif len(argv) == 3 and argv[0] == "--stubs":
        stubs(argv[1], int(argv[2]))
    elif len(argv) >= 2 and argv[0] == "--measure":
        binary, rest, options = argv[1], argv[2:], {}
        while rest[:1] in (["--scans"], ["--repeat"]) and len(rest) >= 2:
            options[rest[0][2:]] = int(rest[1])
            rest = rest[2:]
        measure(binary, rest or list(RECIPES), **options)
    elif len(argv) == 2:
        Path(argv[1]).write_text(model_text(RECIPES.get(argv[0], argv[0])), newline="")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])

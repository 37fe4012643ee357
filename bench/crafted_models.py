#!/usr/bin/env python3
"""Writes crafted LightGBM text models that push model loading and scoring to
their limits: the models of the robustness notes' model tables.

Usage:
    bench/crafted_models.py RECIPE OUT     a named model (--list names them)
    bench/crafted_models.py LAYOUT OUT     a model of the parts LAYOUT lists
    bench/crafted_models.py --stubs DIR N  N copies of a 64-byte PE stub
    bench/crafted_models.py --measure BINARY [RECIPE|LAYOUT ...]
        loads each model (every recipe by default) with BINARY --solo -q -m
        under /usr/bin/time -v, once with one stub and once with 100, and
        prints wall time, peak RSS and the time a scanned file adds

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
    categories:W          one categorical split whose category set has W words
    names:BYTES           (header) feature_names of about BYTES bytes, its last
                          name "a=a=a..."
    long                  (flag) every number written with 23-24 characters
    categorical           (flag) every split of a chain a categorical one, with
                          a category set of its own
By hand: /usr/bin/time -v build/quorvane --solo -s -m OUT stub.exe

Every tree is written in few bytes: only the fields LightGBM needs, no
decision types (0: a plain numerical split). Every split and coefficient
reads feature 2, which is 0 in the stub, and every threshold is above 0
(0 goes left) or below it (0 goes right), so the walk a scanned file takes is
fixed by the model.
"""
import random
import sys
from pathlib import Path

FEATURES = 2568
# A feature that is 0 in the stub: every split and coefficient reads it.
ZERO_FEATURE = 2


class Numbers:
    """How numbers are written: short ("1", "-1", "0") or as long as a
    checked number can be (the check writes each in its shortest form)."""

    def __init__(self, long):
        self.long = long
        self.above = "1.0000000000000002e-100" if long else "1"
        self.below = "-1.0000000000000002e-100" if long else "-1"
        self.value = "1.0000000000000002e-100" if long else "0"
        self.word = "4294967294" if long else "0"  # category 0 stays out of the set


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

    def text(self, num, scatter=None, linear=None, categorical=False):
        """The tree's fields. `scatter`: a random generator that renumbers
        every node but the root (the walk then jumps about its arrays).
        `linear`: None for a plain tree; else a linear tree, with the number
        of coefficients of each leaf (an empty list: no num_features line, so
        no coefficients). `categorical`: each split tests whether category 0
        is in a set of its own (in the set goes left)."""
        n = len(self.left)
        perm = list(range(n))
        if scatter and n > 2:
            rest = perm[1:]
            scatter.shuffle(rest)
            perm[1:] = rest
        left, right, thr = [0] * n, [0] * n, [""] * n
        for old in range(n):
            new = perm[old]
            left[new] = self.left[old] if self.left[old] < 0 else perm[self.left[old]]
            right[new] = self.right[old] if self.right[old] < 0 else perm[self.right[old]]
            thr[new] = num.above if self.go_left[old] else num.below
        leaves = max(self.leaves, 1)
        lines = [f"num_leaves={leaves}", f"num_cat={n if categorical else 0}"]
        if categorical:
            # Set i is node i's, bit 0 set where the walk goes left.
            words = ["1" if t == num.above else "0" for t in thr]
            thr = list(range(n))
        if n or linear is not None:  # a linear tree's node fields are read even when empty
            lines += ["split_feature=" + join([ZERO_FEATURE] * n), "threshold=" + join(thr),
                      "left_child=" + join(left), "right_child=" + join(right)]
        if categorical:
            lines += ["decision_type=" + join([1] * n), "cat_boundaries=" + join(range(n + 1)),
                      "cat_threshold=" + join(words)]
        lines.append("leaf_value=" + join([num.value] * leaves))
        lines.append("is_linear=0" if linear is None else "is_linear=1")
        if linear is not None and num.long:  # short: left out, LightGBM reads it as 0
            lines.append("leaf_const=" + join([num.value] * leaves))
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


def trees_of(layout):
    """The tree texts of a LAYOUT, and the header."""
    parts = layout.split(",")
    num = Numbers("long" in parts)
    cat = "categorical" in parts
    rng = random.Random(2)
    names = 0
    bodies = []
    for part in parts:
        kind, *args = part.split(":")
        a = [int(x.replace("_", "")) for x in args]
        if kind in ("long", "categorical"):
            continue
        if kind == "names":
            names = a[0]
        elif kind == "trees":
            t = Tree()
            t.balanced(a[1] if len(a) > 1 else 1)
            bodies.append((t.text(num), a[0]))
        elif kind == "linear_trees":
            t = Tree()
            t.balanced(a[1])
            coefficients = [a[2]] * a[1] if len(a) > 2 else []
            bodies.append((t.text(num, linear=coefficients), a[0]))
        elif kind == "balanced":
            t = Tree()
            t.balanced(a[0])
            bodies.append((t.text(num), 1))
        elif kind == "chain":
            t = chain(a[0], a[1] if len(a) > 1 else 0)
            bodies.append((t.text(num, scatter=rng, categorical=cat), 1))
        elif kind == "chains":
            for _ in range(a[0]):  # each in an order of its own
                t = chain(a[1], a[2] if len(a) > 2 else 0, rng)
                bodies.append((t.text(num, scatter=rng, categorical=cat), 1))
        elif kind == "coefficients":
            bodies.append((Tree().text(num, linear=[a[0]]), 1))
        elif kind == "categories":
            bodies.append((categories(a[0], num), 1))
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
    # Within the budget, at the tree cap.
    "trees_500k": "trees:500000",
    "linear_trees_500k": "linear_trees:500000:1",
    # The most memory and load time within the budget and 128 MiB: linear
    # trees of two leaves (the most memory a budgeted byte), with one
    # coefficient a leaf; the most one-leaf linear trees, then long leaves or
    # coefficients with what is left; coefficients alone; a leaf of 2^21 + 1
    # coefficients (LightGBM's list of its tokens just doubled) after linear
    # trees; linear trees of 8 leaves, as many as 128 MiB holds.
    "load_2_leaf_linear_trees": "linear_trees:480000:2,long",
    "load_2_leaf_linear_trees_with_coefficients": "linear_trees:333000:2:1,long",
    "load_linear_trees_and_leaves": "linear_trees:499999:1,balanced:383000,long",
    "load_linear_trees_and_coefficients": "linear_trees:499999:1,coefficients:557000,long",
    "load_coefficients": "coefficients:4194000,long",
    "load_trees_and_doubled_coefficients": "linear_trees:240000:2,coefficients:2097153,long",
    "load_8_leaf_linear_trees": "linear_trees:186000:8,long",
    # The longest walks within the bound: chains of 65,535 splits (the most
    # a split counts once) and a linear leaf, exactly 1,000,000 steps; the
    # most trees with such chains; linear trees of two leaves; categorical
    # chains; a path of 24,000 splits among 2.6 million nodes in random order.
    "walk_chains_and_coefficients": "chains:15:65535,coefficients:542688",
    "walk_trees_and_chains": "linear_trees:499992:1,chains:5:65535,chains:2:16383",
    "walk_2_leaf_linear_trees": "linear_trees:480000:2",
    "walk_categorical_chains": "chains:7:65535,categorical",
    "walk_big_tree": "chain:24000:2580000",
}


def measure(binary, names, scans=100):
    """Writes each model, runs BINARY on it under /usr/bin/time -v with one
    stub (wall time, peak RSS, exit code) and with `scans` stubs, and prints
    a Markdown row: the time a scanned file adds is the difference over
    scans - 1."""
    import os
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
        model = str(Path(d, "model.txt"))
        print("| model | text bytes | exit | load s | peak MiB | ms a file | load average |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for name in names:
            Path(model).write_text(model_text(RECIPES.get(name, name)), newline="")
            size = os.path.getsize(model)
            rc, wall, rss, error = timed(model, str(one))
            per_file = ""
            if rc != 2:
                _, wall_many, _, _ = timed(model, str(many))
                per_file = f"{(wall_many - wall) / (scans - 1) * 1000:.1f}"
            note = f" ({error[len('Error loading model: '):][:60]}...)" if error else ""
            print(f"| {name}{note} | {size:,} | {rc} | {wall:.2f} | {rss:.0f} | {per_file} | "
                  f"{os.getloadavg()[0]:.1f} |", flush=True)


def stubs(directory, count):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (directory / f"stub{i:05d}.exe").write_bytes(b"MZ" + bytes(62))


def main(argv):
    if argv[:1] == ["--list"]:
        for name, layout in RECIPES.items():
            print(f"{name}\t{layout}")
    elif len(argv) == 3 and argv[0] == "--stubs":
        stubs(argv[1], int(argv[2]))
    elif len(argv) >= 2 and argv[0] == "--measure":
        measure(argv[1], argv[2:] or list(RECIPES))
    elif len(argv) == 2:
        Path(argv[1]).write_text(model_text(RECIPES.get(argv[0], argv[0])), newline="")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])

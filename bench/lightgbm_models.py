#!/usr/bin/env python3
"""Trains, with LightGBM's own Python package, the models it writes that
come nearest the model limits: the LightGBM rows of the robustness notes'
model tables. Run it where tools/requirements-train.txt is installed.

Usage:
    bench/lightgbm_models.py NAME OUT   train model NAME, save it to OUT
    bench/lightgbm_models.py --list     the names, with what each is
Then: bench/crafted_models.py --measure BINARY OUT

Every model is over the 2568 features (the unused columns all 0) and
trained on one thread; saved with save_model, as a user would save one.
"""
import sys
import time

import numpy as np

FEATURES = 2568


def rows(n):
    return np.zeros((n, FEATURES), dtype=np.float32)


def two_leaf_trees():
    """490,000 trees of two leaves (about 272 bytes of text each, 133.7 MB
    in all, under 128 MiB): regression_l1 with learning rate 1 on 8 rows
    keeps finding a split that pays."""
    x = rows(8)
    x[:, 0] = np.arange(8)
    params = {"objective": "regression_l1", "learning_rate": 1, "num_leaves": 2,
              "min_data_in_leaf": 1, "min_data_in_bin": 1}
    return x, np.arange(8, dtype=float), params, 490_000


def categorical_trees():
    """360,000 trees of one categorical split each (about 362 bytes of text
    each, 130.3 MB in all): 16 rows, 8 categories of two rows each with
    labels that differ, learning rate 1."""
    x = rows(16)
    x[:, 0] = np.arange(16) % 8
    params = {"objective": "regression", "learning_rate": 1, "num_leaves": 2,
              "min_data_in_leaf": 1, "min_data_in_bin": 1, "min_data_per_group": 1,
              "cat_smooth": 0, "cat_l2": 0, "max_cat_to_onehot": 1}
    return x, np.random.default_rng(1).random(16) * 10, params, 360_000, [0]


def chains():
    """280 trees, each a chain of 4,094 splits (num_leaves 4,095,
    min_data_in_leaf 1, no max_depth; 123.3 MB): 4,096 rows on one feature
    whose labels alternate in sign and grow, so that the best split always
    cuts off the last row of the leaf. LightGBM numbers each split after its
    parent."""
    n = 4096
    x = rows(n)
    x[:, 0] = np.arange(n)
    params = {"objective": "regression", "num_leaves": n - 1, "min_data_in_leaf": 1,
              "min_sum_hessian_in_leaf": 0, "max_bin": n + 10, "min_data_in_bin": 1,
              "learning_rate": 0.1}
    return x, (-1.0) ** np.arange(n) * (1 + np.arange(n)), params, 280


def linear_coefficients():
    """86 linear trees of up to 4,095 leaves over 200 random features, about
    46,000 coefficients each after the first (whose leaves LightGBM keeps
    constant): 3,925,690 coefficients in 133.4 MB."""
    n, k = 200_000, 200
    rng = np.random.default_rng(3)
    x = rows(n)
    x[:, :k] = rng.random((n, k), dtype=np.float32)
    y = np.sin(x[:, :k] * 7).sum(axis=1) + rng.normal(0, 0.1, n)
    params = {"objective": "regression", "linear_tree": True, "num_leaves": 4095,
              "min_data_in_leaf": 40, "learning_rate": 0.1}
    return x, y, params, 86


def leafwise(trees, leaves):
    """Trees grown leaf-wise, as most models are: 20,000 random rows over
    100 features, a binary label from a few of them and noise."""
    n, k = 20_000, 100
    rng = np.random.default_rng(5)
    x = rows(n)
    x[:, :k] = rng.normal(size=(n, k)).astype(np.float32)
    signal = x[:, 0] * x[:, 1] + np.sin(3 * x[:, 2]) + (x[:, 3] > 0.5) + rng.normal(0, 1, n)
    params = {"objective": "binary", "num_leaves": leaves, "learning_rate": 0.05}
    return x, (signal > 0.5).astype(float), params, trees


def leafwise_31():
    """10,000 trees of up to 31 leaves grown leaf-wise on random rows."""
    return leafwise(10_000, 31)


def leafwise_255():
    """1,000 trees of up to 255 leaves grown leaf-wise on random rows."""
    return leafwise(1_000, 255)


def forest(extra, objective="binary"):
    """A random forest of 500 trees of up to 31 leaves on the rows of
    `leafwise`, without an average to start from: LightGBM writes its leaf
    values unrounded, so with the parameters `extra` far below 1e-250."""
    x, y, params, _ = leafwise(500, 31)
    params = {**params, "objective": objective, "boosting": "rf", "bagging_fraction": 0.7,
              "bagging_freq": 1, "boost_from_average": False, **extra}
    return x, y, params, 500


def rf_lambda_l2():
    """A random forest (binary) with lambda_l2 1e300: leaf values of about
    1e-300."""
    return forest({"lambda_l2": 1e300})


def rf_max_delta_step():
    """A random forest (regression) with max_delta_step 1e-308: subnormal
    leaf values."""
    return forest({"max_delta_step": 1e-308}, "regression")


MODELS = {"two_leaf_trees": two_leaf_trees, "categorical_trees": categorical_trees,
          "chains": chains,
          "linear_coefficients": linear_coefficients, "leafwise_31": leafwise_31,
          "leafwise_255": leafwise_255, "rf_lambda_l2": rf_lambda_l2,
          "rf_max_delta_step": rf_max_delta_step}


def main(argv):
    if argv[:1] == ["--list"]:
        for name, make in MODELS.items():
            print(f"{name}\t{' '.join(make.__doc__.split())}")
        return
    if len(argv) != 2 or argv[0] not in MODELS:
        sys.exit(__doc__)
    import lightgbm as lgb

    x, y, params, rounds, *categorical = MODELS[argv[0]]()
    params = {**params, "verbose": -1, "num_threads": 1, "seed": 7, "deterministic": True}
    start = time.time()
    data = lgb.Dataset(x, y, params=params, categorical_feature=categorical[0] if categorical else "auto")
    booster = lgb.train(params, data, num_boost_round=rounds)
    booster.save_model(argv[1])
    print(f"{argv[0]}: {booster.num_trees()} trees in {time.time() - start:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])

#include <LightGBM/c_api.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/model_text.h"
#include "features/features.h"

namespace {

std::string header(const std::string& objective = "objective=binary sigmoid:1",
                   const std::string& label_index = "0") {
  std::string names = "feature_names=", infos = "feature_infos=";
  for (size_t i = 0; i < FEATURE_COUNT; ++i) {
    names += (i ? " Column_" : "Column_") + std::to_string(i);
    infos += i ? " none" : "none";
  }
  return "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=" + label_index +
         "\nmax_feature_idx=2567\n" + objective + "\n" + names + "\n" + infos + "\n\n";
}

// A three-leaf tree: node 0 splits on feature 3 (a category set when
// categorical), node 1 on feature 2567.
std::vector<std::string> tree_lines() {
  return {"num_leaves=3",         "num_cat=0",          "split_feature=3 2567",
          "split_gain=1 2",       "threshold=0.5 1e-35", "decision_type=2 0",
          "left_child=-1 -2",     "right_child=1 -3",   "leaf_value=0.1 -0.2 0.3",
          "leaf_weight=1 1 1",    "leaf_count=1 1 1",   "internal_value=0 0",
          "internal_weight=1 1",  "internal_count=3 2", "is_linear=0",
          "shrinkage=1"};
}

std::vector<std::string> with(std::vector<std::string> tree, const std::string& key,
                              const std::string& value) {
  for (std::string& line : tree) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) {
      line = key + "=" + value;
      return tree;
    }
  }
  tree.push_back(key + "=" + value);
  return tree;
}

const std::vector<std::string> CATEGORICAL =
    with(with(with(with(tree_lines(), "num_cat", "1"), "decision_type", "1 0"), "cat_boundaries",
              "0 1"),
         "cat_threshold", "8");
const std::vector<std::string> LINEAR =
    with(with(with(with(tree_lines(), "is_linear", "1"), "num_features", "1 0 2"), "leaf_features",
              "0 5 2567"),
         "leaf_coeff", "0.5 1 2");

std::string model(const std::vector<std::string>& tree, const std::string& head = header()) {
  std::string text = head + "Tree=0\n";
  for (const std::string& line : tree) text += line + "\n";
  return text + "\n\nend of trees\n\nparameters:\n[boosting: gbdt]\nend of parameters\n";
}

std::string refusal(const std::string& text) {
  std::string out, why;
  EXPECT_FALSE(check_model_text(text, out, why)) << "accepted";
  return why;
}

std::string checked(const std::string& text) {
  std::string out, why;
  EXPECT_TRUE(check_model_text(text, out, why)) << why;
  return out;
}

// The line of the checked text that starts with `key`, or the refusal.
std::string line_of(const std::string& text, const std::string& key) {
  std::string out, why;
  if (!check_model_text(text, out, why)) return "refused: " + why;
  const size_t at = out.find("\n" + key);
  return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

std::string zeros(size_t n) { return std::string(n, '0'); }

TEST(ModelText, PlainFormIsWhatPredictionReads) {
  // Numbers in their shortest form, integers without leading zeros; the
  // statistics and shrinkage left out.
  const std::string out = checked(model(with(with(with(tree_lines(), "split_feature", "003 2567"),
                                                  "threshold", "0.50 1e-35"),
                                             "leaf_value", "1e-1 -0.20 3E-1")));
  const std::string trees = out.substr(out.find("Tree=0"));
  EXPECT_EQ(trees,
            "Tree=0\nnum_leaves=3\nnum_cat=0\nsplit_feature=3 2567\nthreshold=0.5 1e-35\n"
            "decision_type=2 0\nleft_child=-1 -2\nright_child=1 -3\nleaf_value=0.1 -0.2 0.3\n"
            "is_linear=0\n\nend of trees\n");
  EXPECT_EQ(out.substr(0, out.find("feature_names=")),
            "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\n"
            "max_feature_idx=2567\nobjective=binary sigmoid:1\n");
  // The plain form reads back to itself.
  EXPECT_EQ(checked(out), out);
  // Fields prediction does not read are not checked either.
  EXPECT_EQ(checked(model(with(with(with(tree_lines(), "leaf_count", "x"), "split_gain", "nan"),
                               "shrinkage", "1e999"),
                          header() + "monotone_constraints=7 x\n")),
            out);
}

TEST(ModelText, SeparatorsAndLineEndsDoNotChangeTheModel) {
  const std::string plain = checked(model(tree_lines()));
  // Blanks around tokens, "\r\n" and "\r" line ends, empty lines between
  // trees, a header field unknown to the loader, a matching tree_sizes.
  std::string messy = model(with(tree_lines(), "leaf_value", "  0.1   -0.2 0.3 "),
                            header("objective=binary  sigmoid:1") + "pandas_categorical=x\n\n");
  std::string crlf;
  for (const char c : messy) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(checked(crlf), plain);
  std::string cr = messy;
  for (char& c : cr) c = c == '\n' ? '\r' : c;
  EXPECT_EQ(checked(cr), plain);
  const std::string tree = "Tree=0\n" + [] {
    std::string t;
    for (const std::string& line : tree_lines()) t += line + "\n";
    return t;
  }() + "\n";
  EXPECT_EQ(checked(header() + "tree_sizes=" + std::to_string(tree.size()) + "\n" + tree +
                    "end of trees\n"),
            plain);
  EXPECT_EQ(refusal(header() + "tree_sizes=" + std::to_string(tree.size() + 1) + "\n" + tree +
                    "end of trees\n"),
            "tree_sizes does not match the trees");
}

// Every objective with one output per row, as LightGBM is given it; the
// others refused with their reason.
TEST(ModelText, Objectives) {
  const std::string long_one = "sigmoid:1" + zeros(400) + "e-400";  // LightGBM: infinity
  const std::string long_zero = "sigmoid:0." + zeros(400) + "1e401";  // LightGBM: 0
  const struct {
    std::string line, want;  // want: the objective line written, or the refusal
  } cases[] = {
      {"objective=binary sigmoid:0.7", "objective=binary sigmoid:0.7"},
      {"objective=binary sigmoid:25E-1", "objective=binary sigmoid:25E-1"},
      {"objective=xentropy", "objective=cross_entropy"},
      {"objective=xentlambda", "objective=cross_entropy_lambda"},
      {"objective=mse", "objective=regression"},
      {"objective=mae", "objective=regression_l1"},
      {"objective=regression sqrt", "objective=regression sqrt"},
      {"objective=fair sqrt", "objective=fair sqrt"},
      {"objective=huber sqrt", "objective=huber"},  // LightGBM drops it
      {"objective=quantile", "objective=quantile"},
      {"objective=mape", "objective=mape"},
      {"objective=poisson", "objective=poisson"},
      {"objective=gamma", "objective=gamma"},
      {"objective=tweedie", "objective=tweedie"},
      {"objective=lambdarank", "objective=lambdarank"},
      {"objective=xendcg", "objective=rank_xendcg"},
      {"objective=custom", ""},  // raw scores
      {"objective=none", ""},
      {"average_output", ""},
      {"objective=multiclass num_class:1", "refused: a multiclass objective gives one output per"},
      {"objective=ovr", "refused: a multiclass objective"},
      {"objective=binary", "refused: the binary objective does not carry one sigmoid"},
      {"objective=binary sigmoid:1 sigmoid:2", "refused: the binary objective does not carry one"},
      {"objective=binary sigmoid:0", "refused: the binary objective's sigmoid parameter is not"},
      {"objective=binary " + long_one, "refused: the binary objective's sigmoid parameter is not"},
      {"objective=binary " + long_zero, "refused: the binary objective's sigmoid parameter is not"},
      {"objective=binary sigmoid:1e-400", "refused: the binary objective's sigmoid parameter is not"},
      {"objective=binary sigmoid:-1", "refused: the binary objective's sigmoid parameter is not"},
      {"objective=regression_l2 sqrt", "refused: the objective is not one LightGBM knows"},
      {"objective=cross_entropy x", "refused: the objective takes no parameter"},
      {"objective=poisson log", "refused: the objective takes no parameter but \"sqrt\""},
      {"objective=", "refused: the objective is empty"},
  };
  for (const auto& c : cases) {
    const std::string got = line_of(model(tree_lines(), header(c.line)), "objective");
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.line.substr(0, 60);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.line;
    }
  }
}

// Numbers are written in a form LightGBM's reader of their field reads as
// the checked value, or refused where that reader cannot take them.
TEST(ModelText, NumbersAsLightGbmReadsThem) {
  const std::vector<std::string> base = tree_lines();
  const struct {
    std::vector<std::string> tree;
    std::string key, want;  // want: the line written, or the start of the refusal
  } cases[] = {
      {with(base, "threshold", "inf 1e-35"), "threshold", "threshold=inf 1e-35"},
      {with(base, "threshold", "-inf 0.50"), "threshold", "threshold=-inf 0.5"},
      {with(base, "threshold", "nan 1"), "threshold", "refused: tree 0: threshold does not hold"},
      {with(base, "leaf_value", "1" + zeros(400) + "e-400 0 0"), "leaf_value", "leaf_value=1 0 0"},
      {with(base, "leaf_value", "0." + zeros(400) + "1e401 0 0"), "leaf_value", "leaf_value=1 0 0"},
      {with(base, "leaf_value", "1e400 0 0"), "leaf_value",
       "refused: tree 0: leaf_value does not hold num_leaves finite numbers"},
      {with(base, "leaf_value", "1e-400 0 0"), "leaf_value", "refused: tree 0: leaf_value does not"},
      {with(base, "leaf_value", "inf 0 0"), "leaf_value", "refused: tree 0: leaf_value does not"},
      {with(base, "decision_type", "002 -0"), "decision_type", "decision_type=2 0"},
      {with(LINEAR, "leaf_const", "1e-310 0 0"), "leaf_const", "refused: tree 0: leaf_const does not"},
      {with(LINEAR, "leaf_coeff", "0.5 1e-310 2"), "leaf_coeff", "refused: tree 0: leaf_coeff does not"},
      // A coefficient, which a prediction multiplies, is 0 or at least
      // 1e-250 in size, so that no product is subnormal. Leaf values and
      // constants are only added up, which costs no more when subnormal: a
      // leaf value takes any finite value, a constant any that std::stod
      // takes (0 or normal), and so does a threshold, only compared.
      {with(base, "leaf_value", "9.999999999999999e-251 1e-310 -4.9406564584124654e-324"),
       "leaf_value", "leaf_value=9.999999999999999e-251 1e-310 -5e-324"},
      {with(LINEAR, "leaf_const", "2.2250738585072014e-308 0 -9.999999999999999e-251"),
       "leaf_const", "leaf_const=2.2250738585072014e-308 0 -9.999999999999999e-251"},
      {with(LINEAR, "leaf_const", "0 -2.2250738585072009e-308 0"), "leaf_const",
       "refused: tree 0: leaf_const does not hold one number per leaf (finite, 0 or at least "
       "2.2250738585072014e-308 in size)"},
      {with(LINEAR, "leaf_coeff", "0.5 -1e-250 -0"), "leaf_coeff", "leaf_coeff=0.5 -1e-250 -0"},
      {with(LINEAR, "leaf_coeff", "0.5 2.2250738585072014e-308 2"), "leaf_coeff",
       "refused: tree 0: leaf_coeff does not hold the numbers that num_features counts (finite, 0 "
       "or at least 1e-250"},
      {with(base, "threshold", "1e-310 -4.9406564584124654e-324"), "threshold",
       "threshold=1e-310 -5e-324"},
  };
  for (const auto& c : cases) {
    const std::string got = line_of(model(c.tree), c.key);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.want;
  }
  EXPECT_EQ(line_of(model(base, header("objective=regression", "-2147483647")), "label_index"),
            "label_index=-2147483647");
  EXPECT_EQ(line_of(model(base, header("objective=regression", "-2147483648")), "label_index"),
            "refused: label_index is missing or not an integer of -2147483647 to 2147483647");
}

// LightGBM's prediction from a text, on three rows that take each path of
// the three-leaf tree.
std::vector<double> lightgbm_scores(const std::string& text) {
  void* booster = nullptr;
  int iterations = 0;
  if (LGBM_BoosterLoadModelFromString(text.c_str(), &iterations, &booster) != 0) return {};
  std::vector<double> scores;
  std::vector<float> row(FEATURE_COUNT, 0.0f);
  for (const auto& [f3, f2567] : {std::pair{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}}) {
    row[3] = f3;
    row[2567] = f2567;
    double score = 0.0;
    int64_t len = 0;
    LGBM_BoosterPredictForMatSingleRow(booster, row.data(), C_API_DTYPE_FLOAT32,
                                       static_cast<int32_t>(FEATURE_COUNT), 1,
                                       C_API_PREDICT_NORMAL, 0, -1, "", &len, &score);
    scores.push_back(score);
  }
  LGBM_BoosterFree(booster);
  return scores;
}

// Texts whose numbers LightGBM reads from the original as the check reads
// them: the checked text scores bit for bit as the original does.
TEST(ModelText, CheckedTextScoresAsTheOriginal) {
  const std::vector<std::string> base = tree_lines();
  const std::string texts[] = {
      model(with(base, "threshold", "inf -inf")),
      model(with(base, "threshold", "0.5000000000000000000000001 1e-35")),
      model(with(base, "leaf_value", "1" + zeros(400) + "e-400 1e-250 0.3")),
      model(with(base, "leaf_value", "0.1000000000000000055511151231257827 -0.2 0.3")),
      model(base, header("objective=binary sigmoid:0.1234567890123456789")),
      model(base, header("objective=binary sigmoid:25E-1")),
      model(with(LINEAR, "leaf_coeff", "0.30000000000000004 1e-250 2")),
      model(with(base, "threshold", "1e-310 -4.9406564584124654e-324")),
      model(with(base, "leaf_value", "1e-310 -4.9406564584124654e-324 2.2250738585072009e-308")),
      model(with(LINEAR, "leaf_const", "2.2250738585072014e-308 -1e-300 0")),
      model(CATEGORICAL, header("objective=cross_entropy_lambda")),
  };
  for (const std::string& text : texts) {
    const std::vector<double> own = lightgbm_scores(text);
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(lightgbm_scores(checked(text)), own);
  }
}

// LightGBM is given feature names and infos of our own; the model's are only
// counted. A lone "=" as the last name used to pass the check, and LightGBM,
// cutting the line at its one other '=', then found one name too few.
TEST(ModelText, FeatureNamesAndInfosOfOurOwn) {
  const std::string plain = model(tree_lines());
  const std::string head = header();
  const size_t names_at = head.find("feature_names="), infos_at = head.find("feature_infos=");
  std::string equals = "feature_names=", infos = "feature_infos=";
  for (size_t i = 1; i < FEATURE_COUNT; ++i) {
    equals += "a=b ";
    infos += "x ";
  }
  const std::string odd_heads[] = {
      head.substr(0, head.find(" Column_2567\n")) + " =" + head.substr(infos_at - 1),
      head.substr(0, names_at) + equals + "=\n" + infos + "[0:1]\n\n",
  };
  const std::vector<double> scores = lightgbm_scores(plain);
  ASSERT_EQ(scores.size(), 3u);
  for (const std::string& odd : odd_heads) {
    const std::string out = checked(model(tree_lines(), odd));
    EXPECT_EQ(out, checked(plain));
    EXPECT_NE(out.find("\nfeature_names=Column_0 Column_1 "), std::string::npos);
    EXPECT_NE(out.find(" Column_2567\nfeature_infos=none none "), std::string::npos);
    EXPECT_EQ(lightgbm_scores(out), scores);
  }
}

// Trees that LightGBM would load but walk or read outside their arrays, or
// read differently from this check; and fields whose counts do not match.
TEST(ModelText, RefusedTrees) {
  const std::vector<std::string> base = tree_lines();
  checked(model(CATEGORICAL));
  checked(model(LINEAR));
  const struct {
    std::vector<std::string> tree;
    const char* why;  // the start of the reason after "tree 0: "
  } cases[] = {
      {with(base, "split_feature", "3 2568"), "split_feature does not hold"},
      {with(base, "split_feature", "-1 0"), "split_feature does not hold"},
      {with(base, "threshold", "0.5"), "threshold does not hold"},
      {with(base, "leaf_value", "0.1 nan 0.3"), "leaf_value does not hold"},
      {with(base, "leaf_value", "0.1\t-0.2 0.3"), "leaf_value does not hold"},
      {with(base, "left_child", "+1 -2"), "a child list does not hold"},
      {with(base, "left_child", "-2147483648 -2"), "a child list does not hold"},
      {with(base, "right_child", "2 -3"), "names a child node outside the tree"},
      {with(base, "right_child", "1 -4"), "a child list does not hold"},
      {with(base, "right_child", "0 -3"), "names a child node outside the tree"},
      {with(base, "right_child", "1 -1"), "reaches one node twice"},
      {with(base, "decision_type", "12 0"), "decision_type does not hold"},
      {with(base, "decision_type", "1 0"), "a categorical split in a tree without category sets"},
      {with(base, "num_cat", "3"), "num_cat is missing or not a count of at most"},
      {with(CATEGORICAL, "threshold", "1 1e-35"), "a categorical split names a category set"},
      {with(with(CATEGORICAL, "num_cat", "2"), "cat_boundaries", "0 1 0"), "cat_boundaries falls"},
      {with(CATEGORICAL, "cat_boundaries", "0 2"), "cat_threshold does not hold"},
      {with(CATEGORICAL, "cat_boundaries", "1 1"), "cat_boundaries does not hold"},
      {with(CATEGORICAL, "cat_threshold", "4294967296"), "cat_threshold does not hold"},
      {with(LINEAR, "leaf_features", "0 5 2568"), "leaf_features does not hold"},
      {with(LINEAR, "leaf_coeff", "0.5 1"), "leaf_coeff does not hold"},
      {with(LINEAR, "num_features", "1 0 3"), "leaf_features does not hold"},
      {with(LINEAR, "num_features", "1 0"), "num_features does not hold"},
      {with(base, "leaf_shape", "1"), "a line names no field of a tree"},
      {with(base, "is_linear", "2"), "is_linear is not 0 or 1"},
      {[&] {
         auto t = base;
         t.push_back("num_cat=0");
         return t;
       }(),
       "a field is named twice"},
      {with(base, "num_leaves", "0"), "num_leaves is missing or not"},
      {with(base, "num_leaves", "2147483648"), "num_leaves is missing or not"},
  };
  for (const auto& c : cases) {
    const std::string why = refusal(model(c.tree));
    EXPECT_EQ(why.substr(0, 8 + std::strlen(c.why)), std::string("tree 0: ") + c.why) << why;
  }
}

constexpr const char* OVER_BYTES = "the model asks LightGBM to hold more than 704 MiB (the cap; ";
constexpr const char* OVER_BYTES_COUNTED =
    "counted as 768 bytes a tree, 256 a leaf, 128 more a linear one, 48 a linear coefficient, and "
    "for the tree that asks the most while LightGBM parses it 128 more a coefficient and 24 more a "
    "number written in more than 23 characters, 64 a category set, 32 a category word)";
constexpr const char* OVER_WALK = "a prediction of the model may walk more than 1000000 steps (the cap; ";

// What a model may ask LightGBM to hold is budgeted before LightGBM sizes
// it: trees, leaves, coefficients, category sets and words together. Each
// case at the last count the budget allows, then one past it.
TEST(ModelText, MemoryBudget) {
  const std::vector<std::string> base = tree_lines();
  const int64_t tree = MODEL_BYTES_PER_TREE, leaf = MODEL_BYTES_PER_LEAF;
  const int64_t three_leaves = tree + 3 * leaf;
  const struct {
    const char* what;
    std::function<std::string(int64_t)> text;  // the model with n of the item
    int64_t last;                              // the most the budget allows
    const char* refused_at;                    // the tree where the budget runs out
  } cases[] = {
      {"leaves of one tree",
       [&](int64_t n) { return model(with(base, "num_leaves", std::to_string(n))); },
       (MAX_MODEL_BYTES - tree) / leaf, "tree 0: "},
      {"leaves of a second tree",
       [&](int64_t n) {
         std::string t = model(base);
         t.insert(t.find("end of trees"),
                  "Tree=1\nnum_leaves=" + std::to_string(n) + "\nnum_cat=0\n\n");
         return t;
       },
       (MAX_MODEL_BYTES - three_leaves - tree) / leaf, "tree 1: "},
      {"leaves of a linear tree",
       [&](int64_t n) {
         return model(with(with(base, "is_linear", "1"), "num_leaves", std::to_string(n)));
       },
       (MAX_MODEL_BYTES - tree) / (leaf + MODEL_BYTES_PER_LINEAR_LEAF), "tree 0: "},
      {"category words",
       [&](int64_t n) { return model(with(CATEGORICAL, "cat_boundaries", "0 " + std::to_string(n))); },
       (MAX_MODEL_BYTES - three_leaves - MODEL_BYTES_PER_CATEGORY_SET) /
           MODEL_BYTES_PER_CATEGORY_WORD,
       "tree 0: "},
      // Coefficients of one tree count twice: LightGBM also holds the
      // tree's list of their tokens while it parses the tree.
      {"coefficients",
       [&](int64_t n) { return model(with(LINEAR, "num_features", std::to_string(n - 2) + " 1 1")); },
       (MAX_MODEL_BYTES - three_leaves - 3 * MODEL_BYTES_PER_LINEAR_LEAF) /
           (MODEL_BYTES_PER_COEFFICIENT + MODEL_BYTES_PER_PARSED_COEFFICIENT),
       "tree 0: "},
      // Trees of one linear leaf of 10,000 coefficients each (declared
      // without their lists): one tree's list at a time.
      {"coefficients of many trees",
       [&](int64_t n) {
         std::string t = header();
         for (int64_t i = 0; i < n; ++i) {
           t += "Tree=" + std::to_string(i) +
                "\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nthreshold=\nleft_child=\n"
                "right_child=\nleaf_value=1\nis_linear=1\nnum_features=10000\n\n";
         }
         return t;  // no "end of trees"
       },
       (MAX_MODEL_BYTES - 10'000 * MODEL_BYTES_PER_PARSED_COEFFICIENT) /
           (tree + leaf + MODEL_BYTES_PER_LINEAR_LEAF + 10'000 * MODEL_BYTES_PER_COEFFICIENT),
       "tree 1531: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // At the limit the check goes on, and finds the text too short.
    EXPECT_EQ(refusal(c.text(c.last)).find(OVER_BYTES), std::string::npos);
    EXPECT_EQ(refusal(c.text(c.last + 1)),
              std::string(c.refused_at) + OVER_BYTES +
                  OVER_BYTES_COUNTED);
  }
  // A number written in 24 characters counts 24 bytes more in the tree that
  // asks the most while parsed: trees of 10,000 unlisted coefficients, then
  // one of 100,000 listed ones of 24 characters.
  const int64_t small_tree = tree + leaf + MODEL_BYTES_PER_LINEAR_LEAF;
  const auto with_long_tree = [&](int64_t n) {
    std::string t = header();
    for (int64_t i = 0; i < n; ++i) {
      t += "Tree=" + std::to_string(i) +
           "\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nthreshold=\nleft_child=\n"
           "right_child=\nleaf_value=1\nis_linear=1\nnum_features=10000\n\n";
    }
    t += "Tree=" + std::to_string(n) +
         "\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nthreshold=\nleft_child=\nright_child=\n"
         "leaf_value=1\nis_linear=1\nnum_features=100000\nleaf_features=";
    for (int i = 0; i < 100'000; ++i) t += " 3";
    t += "\nleaf_coeff=";
    for (int i = 0; i < 100'000; ++i) t += " -1.0000000000000002e-100";
    return t + "\n\n";  // no "end of trees"
  };
  const int64_t last = (MAX_MODEL_BYTES - small_tree -
                        100'000 * (MODEL_BYTES_PER_COEFFICIENT + MODEL_BYTES_PER_PARSED_COEFFICIENT +
                                   MODEL_BYTES_PER_LONG_NUMBER)) /
                       (small_tree + 10'000 * MODEL_BYTES_PER_COEFFICIENT);
  EXPECT_EQ(refusal(with_long_tree(last)), "the text ends before \"end of trees\"");
  EXPECT_EQ(refusal(with_long_tree(last + 1)),
            "tree " + std::to_string(last + 1) + ": " + OVER_BYTES + OVER_BYTES_COUNTED);
  std::string text = header();
  for (int64_t i = 0; i <= MAX_MODEL_TREES; ++i) {
    text += "Tree=" + std::to_string(i) + "\nnum_leaves=1\nnum_cat=0\nleaf_value=1\n\n";
  }
  EXPECT_EQ(refusal(text + "end of trees\n"), "the model holds more than 500000 trees (the cap)");
}

// The fields of a tree of `splits` splits (without its "Tree=" line): a
// chain, which goes on to the right at even steps and to the left at odd
// ones, or a balanced tree (node i's children 2i + 1 and 2i + 2). An ordered
// chain's walk meets its nodes in the order of the arrays (each the next
// node after its parent); any other chain's meets node 0, then the last node
// down to node 1. A categorical chain is ordered, each split with a category
// set of its own, of `set_words` words.
enum class Shape { CHAIN, ORDERED_CHAIN, BALANCED, CATEGORICAL_CHAIN };
std::string tree_body(int64_t splits, Shape shape, int64_t set_words = 1) {
  const bool chain = shape != Shape::BALANCED, categorical = shape == Shape::CATEGORICAL_CHAIN;
  const bool reversed = shape == Shape::CHAIN;
  std::vector<int64_t> left(static_cast<size_t>(splits)), right(left.size());
  // Child c: node c, or leaf c - splits past the last node.
  const auto child = [&](int64_t c) { return c < splits ? c : splits - c - 1; };
  const auto node_at = [&](int64_t step) { return reversed && step > 0 ? splits - step : step; };
  for (int64_t i = 0; i < splits; ++i) {
    const auto n = static_cast<size_t>(chain ? node_at(i) : i);
    if (!chain) {
      left[n] = child(2 * i + 1);
      right[n] = child(2 * i + 2);
    } else {
      const int64_t next = i + 1 < splits ? node_at(i + 1) : child(splits + i + 1);
      (i % 2 ? left : right)[n] = next;
      (i % 2 ? right : left)[n] = child(splits + i);
    }
  }
  std::string feature, threshold, lefts, rights, value = "1", decision, bounds = "0", words;
  const auto add_number = [](std::string& list, int64_t n) {
    list += ' ';
    list += std::to_string(n);
  };
  for (int64_t i = 0; i < splits; ++i) {
    feature += " 3";
    add_number(threshold, categorical ? i : 1);  // a categorical split: its set
    decision += " 1";
    add_number(bounds, (i + 1) * set_words);
    words += " 1";
    for (int64_t w = 1; w < set_words; ++w) words += " 0";
    add_number(lefts, left[static_cast<size_t>(i)]);
    add_number(rights, right[static_cast<size_t>(i)]);
    value += " 1";
  }
  const std::string cat_fields = categorical ? "decision_type=" + decision + "\ncat_boundaries=" +
                                                   bounds + "\ncat_threshold=" + words + "\n"
                                             : "";
  return "num_leaves=" + std::to_string(splits + 1) + "\nnum_cat=" +
         std::to_string(categorical ? splits : 0) + "\nsplit_feature=" + feature +
         "\nthreshold=" + threshold + "\nleft_child=" + lefts + "\nright_child=" + rights + "\n" +
         cat_fields + "leaf_value=" + value + "\n\n";
}

// `count` trees of one body, then one linear leaf of `coefficients`.
std::string walk_model(int64_t count, const std::string& body, int64_t coefficients = 0) {
  std::string text = header();
  for (int64_t i = 0; i < count; ++i) text += "Tree=" + std::to_string(i) + "\n" + body;
  if (coefficients > 0) {
    text += "Tree=" + std::to_string(count) +
            "\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nthreshold=\nleft_child=\nright_child=\n"
            "leaf_value=1\nis_linear=1\nnum_features=" + std::to_string(coefficients) +
            "\nleaf_features=";
    for (int64_t i = 0; i < coefficients; ++i) text += " 7";
    text += "\nleaf_coeff=";
    for (int64_t i = 0; i < coefficients; ++i) text += " 1";
    text += "\n\n";
  }
  return text + "end of trees\n";
}

// The longest walk a prediction can take: a step per tree, per split on its
// deepest path (half one for a split that follows its parent in the arrays,
// more for a split out of order in a tree of 65,536 nodes or more), and per
// 16 coefficients of its largest linear leaf, summed over the trees.
TEST(ModelText, WalkBudget) {
  const std::string why = std::string(OVER_WALK) +
                          "counted as one a tree, one a split on its longest path, half one that "
                          "follows its parent, 3 halves a categorical split, 6 more for each 16 "
                          "words of its tree's category sets up to one a categorical split on "
                          "the path, one per 16 coefficients of its largest linear leaf, more in "
                          "a tree of 65536 nodes or more)";
  const std::string chain = tree_body(65'535, Shape::CHAIN);
  // 15 * (1 + 65,535) steps, and 1 + 16,959 for a linear leaf: the cap.
  checked(walk_model(15, chain, 16 * 16'959));
  EXPECT_EQ(refusal(walk_model(15, chain, 16 * 16'959 + 1)), "tree 15: " + why);
  // In order: the root and 65,534 half steps, 1 + 32,768 a tree; then 1 +
  // 16,929 for a linear leaf.
  const std::string ordered = tree_body(65'535, Shape::ORDERED_CHAIN);
  checked(walk_model(30, ordered, 16 * 16'929));
  EXPECT_EQ(refusal(walk_model(30, ordered, 16 * 16'929 + 1)), "tree 30: " + why);
  // A tree of 65,536 nodes: 1 + 2 * 65,536 steps out of order; in order
  // only the root's step counts twice, 1 + (2 + 65,535 / 2).
  checked(walk_model(8, chain));
  EXPECT_EQ(refusal(walk_model(8, tree_body(65'536, Shape::CHAIN))), "tree 7: " + why);
  checked(walk_model(30, tree_body(65'536, Shape::ORDERED_CHAIN)));
  EXPECT_EQ(refusal(walk_model(31, tree_body(65'536, Shape::ORDERED_CHAIN))), "tree 30: " + why);
  // Categorical splits count one and a half each, in order or not, and
  // three more for each 16 words of their tree's sets, at most one a split
  // on the path: 1 + 1.5 * 65,535 + 3 * 4,095 for sets of one word. Trees
  // of one categorical split count 2.5, so 400,000 of them are the cap.
  const std::string categorical = tree_body(65'535, Shape::CATEGORICAL_CHAIN);
  checked(walk_model(9, categorical));
  EXPECT_EQ(refusal(walk_model(10, categorical)), "tree 9: " + why);
  const std::string one_split = tree_body(1, Shape::CATEGORICAL_CHAIN);
  checked(walk_model(400'000, one_split));
  EXPECT_EQ(refusal(walk_model(400'001, one_split)), "tree 400000: " + why);
  // Sets of 16 words: each split on the path may read a line of its own,
  // 1 + 1.5 * 1,000 + 3 * 1,000 a tree; of 15, 3 * 937.
  checked(walk_model(222, tree_body(1'000, Shape::CATEGORICAL_CHAIN, 16)));
  EXPECT_EQ(refusal(walk_model(223, tree_body(1'000, Shape::CATEGORICAL_CHAIN, 16))),
            "tree 222: " + why);
  checked(walk_model(231, tree_body(1'000, Shape::CATEGORICAL_CHAIN, 15)));
  EXPECT_EQ(refusal(walk_model(232, tree_body(1'000, Shape::CATEGORICAL_CHAIN, 15))),
            "tree 231: " + why);
  // The longest path, not the size: 16 balanced trees of 65,535 splits take
  // 16 * (1 + 16) steps.
  checked(walk_model(16, tree_body(65'535, Shape::BALANCED)));
}

TEST(ModelText, RefusedTexts) {
  const std::string good = model(tree_lines());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "the model text does not begin with the line \"tree\""},
      {"xtree\n" + good.substr(5), "the model text does not begin"},
      {replaced("num_class=1", "num_class=2"), "the model must have num_class=1"},
      {replaced("num_class=1", "num_class=1x"), "the model must have num_class=1"},
      {replaced("num_tree_per_iteration=1", "num_tree_per_iteration=0"), "the model must have one tree"},
      {replaced("max_feature_idx=2567", "max_feature_idx=2566"), "the model does not take 2568"},
      {replaced("label_index=0\n", ""), "label_index is missing"},
      {replaced("label_index=0\n", "label_index=0\nlabel_index=0\n"), "a header field is named twice"},
      {replaced("version=v4", "version=v4=x"), "a header line holds more than one '='"},
      {replaced("feature_names=Column_0 ", "feature_names="), "feature_names does not name 2568"},
      {replaced("feature_infos=none ", "feature_infos="), "feature_infos does not describe 2568"},
      {header() + "end of trees\n", "the model has no trees"},
      {good.substr(0, good.find("end of trees")), "the text ends before \"end of trees\""},
      {replaced("end of trees", "parameters:"), "a line after tree 0 is neither"},
      {good.substr(0, good.find("\n\n\nend of trees") + 1), "tree 0: the tree runs to the end"},
      {replaced("is_linear=0", "is_linear"), "tree 0: a line holds no field"},
      {replaced("leaf_value=0.1", std::string("leaf_value=0.1\0", 15)), "the model text holds a NUL"},
  };
  for (const auto& c : cases) {
    const std::string why = refusal(c.text);
    EXPECT_EQ(why.substr(0, std::strlen(c.why)), c.why) << why;
  }
}

}  // namespace

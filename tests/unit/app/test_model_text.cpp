#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/model_text.h"
#include "features/features.h"

namespace {

std::string header(const std::string& objective = "objective=binary sigmoid:1") {
  std::string names = "feature_names=", infos = "feature_infos=";
  for (size_t i = 0; i < FEATURE_COUNT; ++i) {
    names += (i ? " Column_" : "Column_") + std::to_string(i);
    infos += i ? " none" : "none";
  }
  return "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\n"
         "max_feature_idx=2567\n" + objective + "\n" + names + "\n" + infos + "\n\n";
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

std::string model(const std::vector<std::string>& tree, const std::string& head = header()) {
  std::string text = head + "Tree=0\n";
  for (const std::string& line : tree) text += line + "\n";
  return text + "\n\nend of trees\n\nparameters:\n[boosting: gbdt]\nend of parameters\n";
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

TEST(ModelText, PlainFormIsWhatPredictionReads) {
  const std::string out = checked(model(tree_lines()));
  const std::string trees = out.substr(out.find("Tree=0"));
  EXPECT_EQ(trees,
            "Tree=0\nnum_leaves=3\nnum_cat=0\nsplit_feature=3 2567\nthreshold=0.5 1e-35\n"
            "decision_type=2 0\nleft_child=-1 -2\nright_child=1 -3\nleaf_value=0.1 -0.2 0.3\n"
            "is_linear=0\nshrinkage=1\n\nend of trees\n");
  EXPECT_EQ(out.substr(0, out.find("feature_names=")),
            "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\n"
            "max_feature_idx=2567\nobjective=binary sigmoid:1\n");
  // The plain form reads back to itself.
  EXPECT_EQ(checked(out), out);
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
  EXPECT_NE(refusal(header() + "tree_sizes=" + std::to_string(tree.size() + 1) + "\n" + tree +
                    "end of trees\n"),
            "");
}

TEST(ModelText, ObjectivesWithOneOutput) {
  const auto objective_of = [](const std::string& line) {
    const std::string out = checked(model(tree_lines(), header(line)));
    const size_t at = out.find("objective=");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ(objective_of("objective=xentropy"), "objective=cross_entropy");
  EXPECT_EQ(objective_of("objective=mse"), "objective=regression");
  EXPECT_EQ(objective_of("objective=regression sqrt"), "objective=regression sqrt");
  EXPECT_EQ(objective_of("average_output"), "");  // no objective: raw scores
  for (const char* bad : {"objective=multiclass num_class:1", "objective=binary",
                          "objective=binary sigmoid:0", "objective=binary sigmoid:1e-400",
                          "objective=binary sigmoid:1 sigmoid:2", "objective=lambdarank",
                          "objective=regression_l2 sqrt", "objective=cross_entropy x"}) {
    EXPECT_NE(refusal(model(tree_lines(), header(bad))), "") << bad;
  }
}

// Trees that LightGBM would load but walk or read outside their arrays, or
// read differently from this check; and fields whose counts do not match.
TEST(ModelText, RefusedTrees) {
  const std::vector<std::string> base = tree_lines();
  const std::vector<std::string> categorical =
      with(with(with(with(base, "num_cat", "1"), "decision_type", "1 0"), "cat_boundaries", "0 1"),
           "cat_threshold", "8");
  const std::vector<std::string> linear =
      with(with(with(with(base, "is_linear", "1"), "num_features", "1 0 2"), "leaf_features",
                "0 5 2567"),
           "leaf_coeff", "0.5 1 2");
  checked(model(categorical));
  checked(model(linear));
  const struct {
    const char* name;
    std::vector<std::string> tree;
  } cases[] = {
      {"feature past the vector", with(base, "split_feature", "3 2568")},
      {"negative feature", with(base, "split_feature", "-1 0")},
      {"too few thresholds", with(base, "threshold", "0.5")},
      {"infinite threshold", with(base, "threshold", "0.5 inf")},
      {"leaf value not a number", with(base, "leaf_value", "0.1 nan 0.3")},
      {"number with a tab", with(base, "leaf_value", "0.1\t-0.2 0.3")},
      {"number with a plus", with(base, "left_child", "+1 -2")},
      {"child outside", with(base, "right_child", "2 -3")},
      {"leaf outside", with(base, "right_child", "1 -4")},
      {"root as a child", with(base, "right_child", "0 -3")},
      {"leaf twice", with(base, "right_child", "1 -1")},
      {"count past the values", with(base, "leaf_count", "1 1")},
      {"unknown decision type", with(base, "decision_type", "12 0")},
      {"categorical split without sets", with(base, "decision_type", "1 0")},
      {"category set outside", with(categorical, "threshold", "1 1e-35")},
      {"boundaries falling", with(with(categorical, "num_cat", "2"), "cat_boundaries", "0 1 0")},
      {"bitset words missing", with(categorical, "cat_boundaries", "0 2")},
      {"bitset word too large", with(categorical, "cat_threshold", "4294967296")},
      {"linear features past the vector", with(linear, "leaf_features", "0 5 2568")},
      {"linear coefficients missing", with(linear, "leaf_coeff", "0.5 1")},
      {"linear count past the lists", with(linear, "num_features", "1 0 3")},
      {"unknown field", with(base, "leaf_shape", "1")},
      {"field named twice", [&] {
         auto t = base;
         t.push_back("num_cat=0");
         return t;
       }()},
      {"no leaves", with(base, "num_leaves", "0")},
  };
  for (const auto& c : cases) EXPECT_NE(refusal(model(c.tree)), "") << c.name;
}

TEST(ModelText, RefusedTexts) {
  const std::string good = model(tree_lines());
  const std::string trees = good.substr(good.find("Tree=0"));
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"first line", "xtree\n" + good.substr(5)},
      {"two classes", replaced("num_class=1", "num_class=2")},
      {"class count glued", replaced("num_class=1", "num_class=1x")},
      {"features", replaced("max_feature_idx=2567", "max_feature_idx=2566")},
      {"no label index", replaced("label_index=0\n", "")},
      {"header field twice", replaced("label_index=0\n", "label_index=0\nlabel_index=0\n")},
      {"header line of two '='", replaced("version=v4", "version=v4=x")},
      {"no trees", header() + "end of trees\n"},
      {"no end of trees", good.substr(0, good.find("end of trees"))},
      {"text after a tree", replaced("end of trees", "parameters:")},
      {"tree runs to the end", good.substr(0, good.find("\n\nend of trees") + 1)},
      {"tree line without '='", replaced("is_linear=0", "is_linear")},
      {"NUL byte", replaced("leaf_value=0.1", std::string("leaf_value=0.1\0", 15))},
  };
  for (const auto& c : cases) EXPECT_NE(refusal(c.text), "") << c.name;
}

}  // namespace

// One-pass check of a LightGBM text model, and the plain text written back
// from the checked fields (see model_text.h).
#include "app/model_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "features/features.h"

namespace {

using std::string_view;

constexpr int64_t LAST_FEATURE = static_cast<int64_t>(FEATURE_COUNT) - 1;
// decision_type: bit 0 a categorical split, bit 1 the default direction,
// bits 2-3 the missing-value type (0 none, 1 zero, 2 NaN).
constexpr int64_t CATEGORICAL_BIT = 1;
constexpr int MISSING_TYPE_SHIFT = 2;
constexpr int64_t MAX_MISSING_TYPE = 2;
constexpr int64_t MAX_DECISION_TYPE = 2 | 1 | (MAX_MISSING_TYPE << MISSING_TYPE_SHIFT);
// A sigmoid parameter below this would be read as 0 by one of LightGBM's
// number readers and not by the other.
constexpr double MIN_SIGMOID = 1e-300;
// Integers are read with at most this many digits, so that none can wrap.
constexpr size_t MAX_INT_DIGITS = 18;

// The lines of a text, each without its end: a line ends at "\r\n", "\n" or
// "\r", as LightGBM's reader ends it.
class Lines {
 public:
  explicit Lines(string_view text) : text_(text) {}
  bool next(string_view& line) {
    if (pos_ >= text_.size()) return false;
    start_ = pos_;
    size_t end = text_.find_first_of("\r\n", pos_);
    if (end == string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    return true;
  }
  // Where the line last returned starts.
  size_t line_start() const { return start_; }

 private:
  string_view text_;
  size_t pos_ = 0;
  size_t start_ = 0;
};

// The tokens of a value: the pieces between blanks, empty ones dropped, as
// LightGBM splits a list. Nothing else separates tokens, so a tab stays part
// of its token (and makes a number token invalid).
class Tokens {
 public:
  explicit Tokens(string_view value) : v_(value) {}
  bool next(string_view& token) {
    while (pos_ < v_.size() && v_[pos_] == ' ') ++pos_;
    if (pos_ >= v_.size()) return false;
    size_t end = v_.find(' ', pos_);
    if (end == string_view::npos) end = v_.size();
    token = v_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

 private:
  string_view v_;
  size_t pos_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An integer token: an optional '-' and decimal digits, inside [lo, hi].
bool parse_int(string_view t, int64_t lo, int64_t hi, int64_t& out) {
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty() || t.size() > MAX_INT_DIGITS) return false;
  int64_t v = 0;
  for (const char c : t) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// A decimal number token: an optional '-', digits with an optional point
// (at least one digit), an optional exponent. Both of LightGBM's number
// readers take such a token whole.
bool is_decimal_number(string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// A finite number token and its value.
bool parse_finite(string_view t, double& out) {
  if (!is_decimal_number(t)) return false;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size() && std::isfinite(out);
}

// A number token of a field that prediction does not read: a decimal number,
// or one of the words for infinity and not-a-number that LightGBM writes.
bool is_any_number(string_view t) {
  return is_decimal_number(t) || t == "inf" || t == "-inf" || t == "nan";
}

// True when `value` holds exactly n tokens and ok(token, index) holds for
// each. Stops at the first token past n, so a long line costs no more than n.
template <typename Ok>
bool each_token(string_view value, int64_t n, Ok ok) {
  Tokens tokens(value);
  string_view t;
  int64_t i = 0;
  while (tokens.next(t)) {
    if (i >= n || !ok(t, i)) return false;
    ++i;
  }
  return i == n;
}

bool one_int(string_view value, int64_t lo, int64_t hi, int64_t& out) {
  return each_token(value, 1, [&](string_view t, int64_t) { return parse_int(t, lo, hi, out); });
}

bool ints_in(string_view value, int64_t n, int64_t lo, int64_t hi) {
  int64_t v = 0;
  return each_token(value, n, [&](string_view t, int64_t) { return parse_int(t, lo, hi, v); });
}

bool finite_numbers(string_view value, int64_t n) {
  double v = 0.0;
  return each_token(value, n, [&](string_view t, int64_t) { return parse_finite(t, v); });
}

bool any_numbers(string_view value, int64_t n) {
  return each_token(value, n, [](string_view t, int64_t) { return is_any_number(t); });
}

// The integers of a list of exactly n tokens, into out (grown token by token,
// never sized by n).
bool int_list(string_view value, int64_t n, int64_t lo, int64_t hi, std::vector<int64_t>& out) {
  out.clear();
  return each_token(value, n, [&](string_view t, int64_t) {
    int64_t v = 0;
    if (!parse_int(t, lo, hi, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool finite_list(string_view value, int64_t n, std::vector<double>& out) {
  out.clear();
  return each_token(value, n, [&](string_view t, int64_t) {
    double v = 0.0;
    if (!parse_finite(t, v)) return false;
    out.push_back(v);
    return true;
  });
}

// Writes "key=" and the value's tokens joined by single blanks, then a line end.
void emit(std::string& out, string_view key, string_view value) {
  out += key;
  out += '=';
  Tokens tokens(value);
  string_view t;
  bool first = true;
  while (tokens.next(t)) {
    if (!first) out += ' ';
    out += t;
    first = false;
  }
  out += '\n';
}

// The fields of a tree that LightGBM 4 reads; no tree has any other.
enum TreeField {
  NUM_LEAVES, NUM_CAT, SPLIT_FEATURE, SPLIT_GAIN, THRESHOLD, DECISION_TYPE, LEFT_CHILD,
  RIGHT_CHILD, LEAF_VALUE, LEAF_WEIGHT, LEAF_COUNT, INTERNAL_VALUE, INTERNAL_WEIGHT,
  INTERNAL_COUNT, CAT_BOUNDARIES, CAT_THRESHOLD, IS_LINEAR, SHRINKAGE, LEAF_CONST, NUM_FEATURES,
  LEAF_FEATURES, LEAF_COEFF, TREE_FIELD_COUNT
};
constexpr std::array<string_view, TREE_FIELD_COUNT> TREE_KEYS = {
    "num_leaves",     "num_cat",        "split_feature",  "split_gain",    "threshold",
    "decision_type",  "left_child",     "right_child",    "leaf_value",    "leaf_weight",
    "leaf_count",     "internal_value", "internal_weight", "internal_count", "cat_boundaries",
    "cat_threshold",  "is_linear",      "shrinkage",      "leaf_const",    "num_features",
    "leaf_features",  "leaf_coeff"};
// LightGBM reads at most this many lines of a tree; with every field named
// once, a tree never has more.
constexpr size_t MAX_TREE_LINES = 22;
static_assert(TREE_FIELD_COUNT == MAX_TREE_LINES);

using TreeFields = std::array<std::optional<string_view>, TREE_FIELD_COUNT>;

// A line that starts a tree, as LightGBM finds one.
bool is_tree_line(string_view line) { return line.substr(0, 5) == "Tree="; }

// Reads the field lines of one tree, up to the empty line that ends it, into
// f. nullptr when they read as fields of a tree, else the reason.
const char* read_tree_block(Lines& lines, TreeFields& f) {
  string_view line;
  size_t field_lines = 0;
  while (lines.next(line)) {
    if (line.empty()) return field_lines == 0 ? "the tree has no fields" : nullptr;
    const size_t eq = line.find('=');
    if (eq == string_view::npos || eq == 0) return "a line holds no field";
    const string_view key = line.substr(0, eq);
    size_t k = 0;
    while (k < TREE_FIELD_COUNT && TREE_KEYS[k] != key) ++k;
    if (k == TREE_FIELD_COUNT) return "a line names no field of a tree";
    if (f[k]) return "a field is named twice";
    f[k] = line.substr(eq + 1);
    ++field_lines;
  }
  return "the tree runs to the end of the text";
}

// Working lists of the tree check, kept across trees.
struct Scratch {
  std::vector<int64_t> left, right, decision, bounds;
  std::vector<double> thresholds;
  std::vector<char> seen_node, seen_leaf;
};

// Every node but the root, and every leaf, is the child of exactly one node,
// and every child index is inside its array. Such a tree has no cycle that a
// walk from the root can enter, and every walk ends at a leaf.
const char* children_fault(int64_t leaves, Scratch& s) {
  const int64_t nodes = leaves - 1;
  s.seen_node.assign(static_cast<size_t>(nodes), 0);
  s.seen_leaf.assign(static_cast<size_t>(leaves), 0);
  for (const std::vector<int64_t>* list : {&s.left, &s.right}) {
    for (const int64_t c : *list) {
      char* seen = nullptr;
      if (c >= 0) {
        if (c == 0 || c >= nodes) return "names a child node outside the tree";
        seen = &s.seen_node[static_cast<size_t>(c)];
      } else {
        const int64_t leaf = -c - 1;
        if (leaf >= leaves) return "names a leaf outside the tree";
        seen = &s.seen_leaf[static_cast<size_t>(leaf)];
      }
      if (*seen) return "reaches one node twice";
      *seen = 1;
    }
  }
  return nullptr;
}

// Checks one tree's fields and appends its plain text (without its "Tree="
// line) to out. nullptr when sound, else the reason.
const char* check_tree(const TreeFields& f, Scratch& s, std::string& out) {
  int64_t leaves = 0, cats = 0, linear = 0;
  if (!f[NUM_LEAVES] || !one_int(*f[NUM_LEAVES], 1, INT32_MAX, leaves)) {
    return "num_leaves is missing or not a count of at least 1";
  }
  if (!f[NUM_CAT] || !one_int(*f[NUM_CAT], 0, INT32_MAX, cats)) {
    return "num_cat is missing or not a count";
  }
  if (f[IS_LINEAR] && !one_int(*f[IS_LINEAR], 0, 1, linear)) return "is_linear is not 0 or 1";
  // leaf_value holds one token per leaf, so the leaf count is backed by the
  // text before anything is sized by it.
  if (!f[LEAF_VALUE] || !finite_numbers(*f[LEAF_VALUE], leaves)) {
    return "leaf_value does not hold num_leaves finite numbers";
  }
  if (f[SHRINKAGE] && !finite_numbers(*f[SHRINKAGE], 1)) return "shrinkage is not a finite number";
  if (f[LEAF_COUNT] && !ints_in(*f[LEAF_COUNT], leaves, INT32_MIN, INT32_MAX)) {
    return "leaf_count does not match num_leaves";
  }

  // A one-leaf tree that is not linear is its leaf value; LightGBM reads no
  // node field of it.
  const bool has_nodes = leaves > 1 || linear != 0;
  const int64_t nodes = leaves - 1;
  bool categorical_split = false;
  if (has_nodes) {
    for (const TreeField k : {SPLIT_FEATURE, THRESHOLD, LEFT_CHILD, RIGHT_CHILD}) {
      if (!f[k]) return "a node field (split_feature, threshold, left_child, right_child) is missing";
    }
    if (!ints_in(*f[SPLIT_FEATURE], nodes, 0, LAST_FEATURE)) {
      return "split_feature does not hold one feature of 0 to 2567 per node";
    }
    if (!finite_list(*f[THRESHOLD], nodes, s.thresholds)) {
      return "threshold does not hold one finite number per node";
    }
    s.decision.clear();
    if (f[DECISION_TYPE]) {
      if (!int_list(*f[DECISION_TYPE], nodes, 0, MAX_DECISION_TYPE, s.decision)) {
        return "decision_type does not hold one decision type per node";
      }
      for (const int64_t d : s.decision) categorical_split |= (d & CATEGORICAL_BIT) != 0;
    }
    for (const TreeField k : {SPLIT_GAIN, INTERNAL_VALUE, INTERNAL_WEIGHT}) {
      if (f[k] && !any_numbers(*f[k], nodes)) return "a node statistic does not match the nodes";
    }
    if (f[LEAF_WEIGHT] && !any_numbers(*f[LEAF_WEIGHT], leaves)) {
      return "leaf_weight does not match num_leaves";
    }
    if (f[INTERNAL_COUNT] && !ints_in(*f[INTERNAL_COUNT], nodes, INT32_MIN, INT32_MAX)) {
      return "internal_count does not match the nodes";
    }
    if (!int_list(*f[LEFT_CHILD], nodes, -leaves, nodes, s.left) ||
        !int_list(*f[RIGHT_CHILD], nodes, -leaves, nodes, s.right)) {
      return "a child list does not hold one child index per node";
    }
    if (const char* why = children_fault(leaves, s)) return why;
  }

  // Category sets: boundaries from 0, never falling, the last one the number
  // of bitset words; a categorical split's threshold is the index of its set.
  const bool reads_categories = has_nodes && cats > 0;
  if (reads_categories) {
    if (!f[CAT_BOUNDARIES] || !int_list(*f[CAT_BOUNDARIES], cats + 1, 0, INT32_MAX, s.bounds) ||
        s.bounds[0] != 0) {
      return "cat_boundaries does not hold num_cat + 1 boundaries from 0";
    }
    for (size_t i = 1; i < s.bounds.size(); ++i) {
      if (s.bounds[i] < s.bounds[i - 1]) return "cat_boundaries falls";
    }
    if (!f[CAT_THRESHOLD] || !ints_in(*f[CAT_THRESHOLD], s.bounds.back(), 0, UINT32_MAX)) {
      return "cat_threshold does not hold the words its boundaries name";
    }
  }
  if (categorical_split) {
    if (!reads_categories) return "a categorical split in a tree without category sets";
    for (size_t i = 0; i < s.decision.size(); ++i) {
      if ((s.decision[i] & CATEGORICAL_BIT) == 0) continue;
      const double t = s.thresholds[i];
      if (!(t >= 0.0 && t < static_cast<double>(cats))) {
        return "a categorical split names a category set outside the tree";
      }
    }
  }

  // Linear leaves: a constant per leaf, and per leaf a list of features and
  // as many coefficients.
  bool linear_lists = false;
  if (linear != 0) {
    if (f[LEAF_CONST] && !finite_numbers(*f[LEAF_CONST], leaves)) {
      return "leaf_const does not hold one finite number per leaf";
    }
    if (f[NUM_FEATURES]) {
      int64_t total = 0;
      const bool counts_ok = each_token(*f[NUM_FEATURES], leaves, [&](string_view t, int64_t) {
        int64_t n = 0;
        if (!parse_int(t, 0, INT32_MAX, n)) return false;
        total += n;
        return total <= INT32_MAX;
      });
      if (!counts_ok) return "num_features does not hold one count per leaf";
      if (f[LEAF_FEATURES].has_value() != f[LEAF_COEFF].has_value()) {
        return "a linear tree has leaf_features without leaf_coeff, or the reverse";
      }
      if (f[LEAF_FEATURES]) {
        if (!ints_in(*f[LEAF_FEATURES], total, 0, LAST_FEATURE)) {
          return "leaf_features does not hold the features of 0 to 2567 that num_features counts";
        }
        if (!finite_numbers(*f[LEAF_COEFF], total)) {
          return "leaf_coeff does not hold the finite numbers that num_features counts";
        }
      }
      linear_lists = true;
    }
  }

  // The plain text: only what prediction reads.
  emit(out, TREE_KEYS[NUM_LEAVES], *f[NUM_LEAVES]);
  emit(out, TREE_KEYS[NUM_CAT], *f[NUM_CAT]);
  if (has_nodes) {
    for (const TreeField k : {SPLIT_FEATURE, THRESHOLD, DECISION_TYPE, LEFT_CHILD, RIGHT_CHILD}) {
      if (f[k]) emit(out, TREE_KEYS[k], *f[k]);
    }
  }
  emit(out, TREE_KEYS[LEAF_VALUE], *f[LEAF_VALUE]);
  if (reads_categories) {
    emit(out, TREE_KEYS[CAT_BOUNDARIES], *f[CAT_BOUNDARIES]);
    emit(out, TREE_KEYS[CAT_THRESHOLD], *f[CAT_THRESHOLD]);
  }
  if (f[IS_LINEAR]) emit(out, TREE_KEYS[IS_LINEAR], *f[IS_LINEAR]);
  if (f[SHRINKAGE]) emit(out, TREE_KEYS[SHRINKAGE], *f[SHRINKAGE]);
  if (linear != 0) {
    if (f[LEAF_CONST]) emit(out, TREE_KEYS[LEAF_CONST], *f[LEAF_CONST]);
    if (linear_lists) {
      for (const TreeField k : {NUM_FEATURES, LEAF_FEATURES, LEAF_COEFF}) {
        if (f[k]) emit(out, TREE_KEYS[k], *f[k]);
      }
    }
  }
  out += '\n';
  return nullptr;
}

// The header fields LightGBM reads; any other header line it ignores, and so
// does this reader.
enum HeaderField {
  NUM_CLASS, NUM_TREE_PER_ITERATION, LABEL_INDEX, MAX_FEATURE_IDX, OBJECTIVE, AVERAGE_OUTPUT,
  FEATURE_NAMES, MONOTONE_CONSTRAINTS, FEATURE_INFOS, TREE_SIZES, HEADER_FIELD_COUNT
};
constexpr std::array<string_view, HEADER_FIELD_COUNT> HEADER_KEYS = {
    "num_class",     "num_tree_per_iteration", "label_index",   "max_feature_idx",
    "objective",     "average_output",         "feature_names", "monotone_constraints",
    "feature_infos", "tree_sizes"};
using HeaderFields = std::array<std::optional<string_view>, HEADER_FIELD_COUNT>;

// The objective in the form LightGBM is given it, when it is one whose
// prediction is one number per row: the logistic "binary" with its sigmoid,
// "cross_entropy", or "regression" (with "sqrt" or without). LightGBM maps a
// whole-value alias first, then takes the first token as the type.
const char* objective_fault(string_view value, std::string& canonical) {
  constexpr string_view REGRESSION_ALIASES[] = {"regression_l2", "mean_squared_error", "mse", "l2",
                                                "l2_root", "root_mean_squared_error", "rmse"};
  for (const string_view alias : REGRESSION_ALIASES) {
    if (value == alias) value = "regression";
  }
  if (value == "xentropy") value = "cross_entropy";
  Tokens tokens(value);
  string_view type, t;
  if (!tokens.next(type)) return "the objective is empty";
  if (type == "binary") {
    double sigmoid = 0.0;
    if (!tokens.next(t) || t.substr(0, 8) != "sigmoid:" || !parse_finite(t.substr(8), sigmoid) ||
        sigmoid < MIN_SIGMOID || tokens.next(t)) {
      return "the binary objective does not carry one positive sigmoid parameter";
    }
    canonical = "binary ";
    canonical += t;
    return nullptr;
  }
  if (type == "cross_entropy") {
    if (tokens.next(t)) return "the cross_entropy objective takes no parameter";
    canonical = type;
    return nullptr;
  }
  if (type == "regression") {
    canonical = type;
    if (tokens.next(t)) {
      if (t != "sqrt" || tokens.next(t)) return "the regression objective takes only \"sqrt\"";
      canonical += " sqrt";
    }
    return nullptr;
  }
  return "the objective is not binary, cross_entropy or regression (one output per row)";
}

const char* header_fault(const HeaderFields& h, std::string& objective) {
  int64_t v = 0;
  if (!h[NUM_CLASS] || !one_int(*h[NUM_CLASS], 1, 1, v)) return "the model must have num_class=1";
  if (h[NUM_TREE_PER_ITERATION] && !one_int(*h[NUM_TREE_PER_ITERATION], 1, 1, v)) {
    return "the model must have one tree per iteration";
  }
  if (!h[LABEL_INDEX] || !one_int(*h[LABEL_INDEX], INT32_MIN, INT32_MAX, v)) {
    return "label_index is missing or not an integer";
  }
  if (!h[MAX_FEATURE_IDX] || !one_int(*h[MAX_FEATURE_IDX], LAST_FEATURE, LAST_FEATURE, v)) {
    return "the model does not take 2568 features (max_feature_idx must be 2567)";
  }
  if (h[AVERAGE_OUTPUT] && !h[AVERAGE_OUTPUT]->empty()) return "average_output takes no value";
  const auto count_ok = [](string_view value) {
    return each_token(value, static_cast<int64_t>(FEATURE_COUNT), [](string_view, int64_t) { return true; });
  };
  if (!h[FEATURE_NAMES] || !count_ok(*h[FEATURE_NAMES])) return "feature_names does not name 2568 features";
  if (!h[FEATURE_INFOS] || !count_ok(*h[FEATURE_INFOS])) return "feature_infos does not describe 2568 features";
  if (h[MONOTONE_CONSTRAINTS] &&
      !ints_in(*h[MONOTONE_CONSTRAINTS], static_cast<int64_t>(FEATURE_COUNT), -1, 1)) {
    return "monotone_constraints does not hold 2568 constraints";
  }
  objective.clear();
  if (h[OBJECTIVE]) return objective_fault(*h[OBJECTIVE], objective);
  return nullptr;
}

// A declared tree_sizes must put every tree where it is: each size the bytes
// from its "Tree=" line to the next one, the last up to "end of trees".
bool tree_sizes_match(string_view value, const std::vector<size_t>& starts, size_t trees_end) {
  size_t at = starts.front();
  return each_token(value, static_cast<int64_t>(starts.size()), [&](string_view t, int64_t i) {
    int64_t size = 0;
    if (at != starts[static_cast<size_t>(i)] ||
        !parse_int(t, 0, static_cast<int64_t>(trees_end - at), size)) {
      return false;
    }
    at += static_cast<size_t>(size);
    return true;
  }) && at == trees_end;
}

// Reads one header line into h. nullptr when sound, else the reason.
const char* read_header_line(string_view line, HeaderFields& h) {
  const size_t eq = line.find('=');
  const string_view key = line.substr(0, eq);
  const string_view value = eq == string_view::npos ? string_view() : line.substr(eq + 1);
  if (key.empty()) return "a header line starts with '='";
  for (size_t k = 0; k < HEADER_FIELD_COUNT; ++k) {
    if (key != HEADER_KEYS[k]) continue;
    if (h[k]) return "a header field is named twice";
    // Feature names may hold '=': LightGBM takes the whole rest of their line.
    if (value.find('=') != string_view::npos && k != FEATURE_NAMES && k != MONOTONE_CONSTRAINTS) {
      return "a header line holds more than one '='";
    }
    h[k] = value;
    return nullptr;
  }
  if (value.find('=') != string_view::npos) return "a header line holds more than one '='";
  return nullptr;
}

}  // namespace

bool check_model_text(std::string_view text, std::string& out, std::string& why) {
  out.clear();
  why.clear();
  if (text.find('\0') != string_view::npos) {
    why = "the model text holds a NUL byte";
    return false;
  }
  Lines lines(text);
  string_view line;
  if (!lines.next(line) || line != "tree") {
    why = "the model text does not begin with the line \"tree\"";
    return false;
  }

  HeaderFields header;
  bool at_tree = false;
  while (lines.next(line)) {
    if (is_tree_line(line)) {
      at_tree = true;
      break;
    }
    if (line.empty()) continue;
    if (const char* fault = read_header_line(line, header)) {
      why = fault;
      return false;
    }
  }
  std::string objective;
  if (const char* fault = header_fault(header, objective)) {
    why = fault;
    return false;
  }
  if (!at_tree) {
    why = "the model has no trees";
    return false;
  }

  out.reserve(text.size());
  out += "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\n";
  emit(out, HEADER_KEYS[LABEL_INDEX], *header[LABEL_INDEX]);
  emit(out, HEADER_KEYS[MAX_FEATURE_IDX], *header[MAX_FEATURE_IDX]);
  if (header[OBJECTIVE]) emit(out, HEADER_KEYS[OBJECTIVE], objective);
  if (header[AVERAGE_OUTPUT]) out += "average_output\n";
  emit(out, HEADER_KEYS[FEATURE_NAMES], *header[FEATURE_NAMES]);
  emit(out, HEADER_KEYS[FEATURE_INFOS], *header[FEATURE_INFOS]);
  out += '\n';

  // The trees: each a "Tree=" line, then its field lines up to an empty
  // line; empty lines between trees; "end of trees" after the last.
  Scratch scratch;
  std::vector<size_t> starts;
  size_t trees_end = 0;
  bool ended = false;
  while (!ended) {
    const size_t index = starts.size();
    starts.push_back(lines.line_start());
    TreeFields fields;
    const char* fault = read_tree_block(lines, fields);
    if (fault == nullptr) {
      out += "Tree=" + std::to_string(index) + "\n";
      fault = check_tree(fields, scratch, out);
    }
    if (fault) {
      why = "tree " + std::to_string(index) + ": " + fault;
      return false;
    }
    // Past the empty lines to the next tree or the end of the trees.
    bool next_tree = false;
    while (lines.next(line)) {
      if (line.empty()) continue;
      if (is_tree_line(line)) {
        next_tree = true;
      } else if (line == "end of trees") {
        trees_end = lines.line_start();
        ended = true;
      } else {
        why = "a line after tree " + std::to_string(index) + " is neither a tree nor \"end of trees\"";
        return false;
      }
      break;
    }
    if (!next_tree && !ended) {
      why = "the text ends before \"end of trees\"";
      return false;
    }
  }
  if (header[TREE_SIZES] && !tree_sizes_match(*header[TREE_SIZES], starts, trees_end)) {
    why = "tree_sizes does not match the trees";
    return false;
  }
  out += "end of trees\n";
  return true;
}

// One-pass check of a LightGBM text model, and the plain text written back
// from the checked fields (see model_text.h).
#include "app/model_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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
// LightGBM reads an int field digit by digit in an int, so a value past this
// (or its negative) would overflow while it is read.
constexpr int64_t INT_FIELD_MAX = INT32_MAX;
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
// (at least one digit), an optional exponent. Every number reader of
// LightGBM takes such a token whole.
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

// How LightGBM reads the numbers of a field, and so which values the check
// lets through. Leaf values and thresholds go through a correctly rounded
// reader (fast_double_parser, falling back to strtod) that also takes "inf"
// and subnormal values; linear constants and coefficients through std::stod,
// which throws on a value outside double's normal range.
enum class Reader {
  FINITE,         // a finite value (leaf values: only added up)
  FINITE_OR_INF,  // a finite value, or "inf" or "-inf" (LightGBM writes an
                  // infinite threshold where a missing value decides a split)
  NORMAL,         // a finite value that is 0 or normal, as std::stod takes it
                  // (linear constants: only added up)
  TERM,           // a finite value that is 0 or at least MIN_MODEL_TERM in
                  // size (coefficients: multiplied by a feature)
};

// A number token as `reader` accepts it, and its value (correctly rounded).
bool read_number(string_view t, Reader reader, double& out) {
  if (reader == Reader::FINITE_OR_INF && (t == "inf" || t == "-inf")) {
    out = t[0] == '-' ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return true;
  }
  if (!is_decimal_number(t)) return false;
  // Out of range is a value past double's largest, or one that rounds to 0.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  switch (reader) {
    case Reader::NORMAL: return out == 0.0 || std::isnormal(out);
    case Reader::TERM: return out == 0.0 || std::fabs(out) >= MIN_MODEL_TERM;
    default: return true;
  }
}

void put_int(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The shortest form that reads back as v ("inf" and "-inf" for infinities):
// every correctly rounded reader reads it as v.
void put_number(std::string& out, double v) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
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

// Checks that `value` holds exactly n tokens that put(token) takes, and
// writes "key=", the tokens as put writes them joined by single blanks, and
// a line end.
template <typename Put>
bool put_list(std::string& out, string_view key, string_view value, int64_t n, Put put) {
  out += key;
  out += '=';
  const bool ok = each_token(value, n, [&](string_view t, int64_t i) {
    if (i > 0) out += ' ';
    return put(t);
  });
  out += '\n';
  return ok;
}

// A list of n integers in [lo, hi], written in plain form, and kept in
// `kept` when given (grown token by token, never sized by n).
bool put_ints(std::string& out, string_view key, string_view value, int64_t n, int64_t lo,
              int64_t hi, std::vector<int64_t>* kept = nullptr) {
  if (kept) kept->clear();
  return put_list(out, key, value, n, [&](string_view t) {
    int64_t v = 0;
    if (!parse_int(t, lo, hi, v)) return false;
    put_int(out, v);
    if (kept) kept->push_back(v);
    return true;
  });
}

// A list of n numbers that `reader` accepts, written in their shortest form.
// `long_tokens` counts on those written in more than MODEL_SHORT_TOKEN_CHARS
// characters.
bool put_numbers(std::string& out, string_view key, string_view value, int64_t n, Reader reader,
                 int64_t& long_tokens, std::vector<double>* kept = nullptr) {
  if (kept) kept->clear();
  return put_list(out, key, value, n, [&](string_view t) {
    double v = 0.0;
    if (!read_number(t, reader, v)) return false;
    const size_t before = out.size();
    put_number(out, v);
    if (out.size() - before > MODEL_SHORT_TOKEN_CHARS) ++long_tokens;
    if (kept) kept->push_back(v);
    return true;
  });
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

// The reason for a model over one of the caps of model_text.h (the check
// runs on one thread at a time).
const char* over_cap(int64_t cap, const char* what) {
  static std::string reason;
  reason = "the model holds more than " + std::to_string(cap) + " " + what + " (the cap)";
  return reason.c_str();
}

// What the trees so far ask of LightGBM: the bytes it holds for good, the
// most it holds besides while it parses one tree, and the steps of the
// longest walk a prediction can take.
struct Budget {
  int64_t bytes = 0, parse = 0, walk = 0;  // walk: in half steps

  // Adds n items of the given size; the reason when past MAX_MODEL_BYTES.
  const char* hold(int64_t n, int64_t bytes_each) {
    // n is under 2^31 a leaf of a budgeted tree, at most 1 KiB each: far from
    // overflowing.
    bytes += n * bytes_each;
    return over();
  }
  // n items of the given size held only while their tree is parsed.
  const char* hold_while_parsed(int64_t n, int64_t bytes_each) {
    parse = std::max(parse, n * bytes_each);
    return over();
  }
  const char* over() const {
    if (bytes + parse <= MAX_MODEL_BYTES) return nullptr;
    static const std::string reason =
        "the model asks LightGBM to hold more than " + std::to_string(MAX_MODEL_BYTES >> 20) +
        " MiB (the cap; counted as " + std::to_string(MODEL_BYTES_PER_TREE) + " bytes a tree, " +
        std::to_string(MODEL_BYTES_PER_LEAF) + " a leaf, " +
        std::to_string(MODEL_BYTES_PER_LINEAR_LEAF) + " more a linear one, " +
        std::to_string(MODEL_BYTES_PER_COEFFICIENT) +
        " a linear coefficient, and for the tree that asks the most while LightGBM parses it " +
        std::to_string(MODEL_BYTES_PER_PARSED_COEFFICIENT) + " more a coefficient and " +
        std::to_string(MODEL_BYTES_PER_LONG_NUMBER) + " more a number written in more than " +
        std::to_string(MODEL_SHORT_TOKEN_CHARS) + " characters, " +
        std::to_string(MODEL_BYTES_PER_CATEGORY_SET) + " a category set, " +
        std::to_string(MODEL_BYTES_PER_CATEGORY_WORD) + " a category word)";
    return reason.c_str();
  }
  // Adds half steps to the longest walk; the reason when past
  // MAX_MODEL_WALK_STEPS.
  const char* walk_halves(int64_t halves) {
    walk += halves;
    if (walk <= 2 * MAX_MODEL_WALK_STEPS) return nullptr;
    static const std::string reason =
        "a prediction of the model may walk more than " + std::to_string(MAX_MODEL_WALK_STEPS) +
        " steps (the cap; counted as one a tree, one a split on its longest path, half one "
        "that follows its parent, " +
        std::to_string(WALK_HALF_STEPS_PER_CATEGORICAL_SPLIT) +
        " halves a categorical split, " + std::to_string(WALK_HALF_STEPS_PER_CATEGORY_LINE) +
        " more for each " + std::to_string(WALK_CATEGORY_WORDS_PER_LINE) +
        " words of its tree's category sets up to one a categorical split on the path, one per " +
        std::to_string(WALK_COEFFICIENTS_PER_STEP) +
        " coefficients of its largest linear leaf, more in a tree of " +
        std::to_string(WALK_NODES_PER_STEP) + " nodes or more)";
    return reason.c_str();
  }
};

// Working lists of the tree check, kept across trees.
struct Scratch {
  std::vector<int64_t> left, right, decision, bounds, features;
  std::vector<double> thresholds;
  std::vector<char> seen_node, seen_leaf;
  struct Walked {
    int64_t node, halves, categorical;  // half steps and categorical splits to it and through it
  };
  std::vector<Walked> walk;
};

// The counts of one tree. A tree that is neither linear nor of more than one
// leaf is its leaf value: LightGBM reads no node field of it.
struct Shape {
  int64_t leaves = 0, nodes = 0, cats = 0, linear = 0;
  int64_t coefficients = 0, long_numbers = 0;  // numbers written in more than
                                               // MODEL_SHORT_TOKEN_CHARS characters
  bool has_nodes() const { return leaves > 1 || linear != 0; }
};

const char* check_counts(const TreeFields& f, Shape& s, Budget& budget, std::string& out) {
  if (!f[NUM_LEAVES] || !one_int(*f[NUM_LEAVES], 1, INT_FIELD_MAX, s.leaves)) {
    return "num_leaves is missing or not a count of at least 1";
  }
  if (const char* why = budget.hold(1, MODEL_BYTES_PER_TREE)) return why;
  if (const char* why = budget.hold(s.leaves, MODEL_BYTES_PER_LEAF)) return why;
  if (const char* why = budget.walk_halves(2)) return why;
  s.nodes = s.leaves - 1;
  if (f[IS_LINEAR] && !one_int(*f[IS_LINEAR], 0, 1, s.linear)) return "is_linear is not 0 or 1";
  if (s.linear != 0) {
    if (const char* why = budget.hold(s.leaves, MODEL_BYTES_PER_LINEAR_LEAF)) return why;
  }
  // One category set per categorical split, as LightGBM writes them.
  if (!f[NUM_CAT] || !one_int(*f[NUM_CAT], 0, s.nodes, s.cats)) {
    return "num_cat is missing or not a count of at most the tree's splits";
  }
  out += "num_leaves=";
  put_int(out, s.leaves);
  out += "\nnum_cat=";
  put_int(out, s.cats);
  out += '\n';
  return nullptr;
}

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

// The longest walk from the root to a leaf, for a tree that children_fault
// passed (a walk meets each node at most once and ends at a leaf): its half
// steps, and the most categorical splits any walk meets. A numerical split
// reached from the node just before it in the arrays takes one half step,
// any other two times `per_step`, a categorical one
// WALK_HALF_STEPS_PER_CATEGORICAL_SPLIT times `per_step`. A crafted chain
// may be millions deep: no recursion.
struct LongestWalk {
  int64_t halves = 0, categorical = 0;
};
LongestWalk longest_walk(int64_t nodes, int64_t per_step, Scratch& s) {
  LongestWalk longest;
  if (nodes == 0) return longest;
  const auto categorical = [&](int64_t node) -> int64_t {
    return !s.decision.empty() && (s.decision[static_cast<size_t>(node)] & CATEGORICAL_BIT) != 0;
  };
  const auto halves = [&](int64_t node, int64_t from) {
    if (categorical(node)) return WALK_HALF_STEPS_PER_CATEGORICAL_SPLIT * per_step;
    return node == from + 1 ? int64_t{1} : 2 * per_step;
  };
  s.walk.clear();
  s.walk.push_back({0, halves(0, -2), categorical(0)});
  while (!s.walk.empty()) {
    const Scratch::Walked at = s.walk.back();
    s.walk.pop_back();
    longest.halves = std::max(longest.halves, at.halves);
    longest.categorical = std::max(longest.categorical, at.categorical);
    const auto node = static_cast<size_t>(at.node);
    for (const int64_t child : {s.left[node], s.right[node]}) {
      if (child < 0) continue;
      s.walk.push_back(
          {child, at.halves + halves(child, at.node), at.categorical + categorical(child)});
    }
  }
  return longest;
}

// The split of each node: its feature, threshold, decision type and children.
const char* check_nodes(const TreeFields& f, Shape& t, Scratch& s, std::string& out) {
  for (const TreeField k : {SPLIT_FEATURE, THRESHOLD, LEFT_CHILD, RIGHT_CHILD}) {
    if (!f[k]) return "a node field (split_feature, threshold, left_child, right_child) is missing";
  }
  const int64_t nodes = t.nodes;
  if (!put_ints(out, TREE_KEYS[SPLIT_FEATURE], *f[SPLIT_FEATURE], nodes, 0, LAST_FEATURE)) {
    return "split_feature does not hold one feature of 0 to 2567 per node";
  }
  if (!put_numbers(out, TREE_KEYS[THRESHOLD], *f[THRESHOLD], nodes, Reader::FINITE_OR_INF,
                   t.long_numbers, &s.thresholds)) {
    return "threshold does not hold one number (finite, or inf or -inf) per node";
  }
  if (f[DECISION_TYPE] && !put_ints(out, TREE_KEYS[DECISION_TYPE], *f[DECISION_TYPE], nodes, 0,
                                    MAX_DECISION_TYPE, &s.decision)) {
    return "decision_type does not hold one decision type per node";
  }
  if (!put_ints(out, TREE_KEYS[LEFT_CHILD], *f[LEFT_CHILD], nodes, -t.leaves, nodes, &s.left) ||
      !put_ints(out, TREE_KEYS[RIGHT_CHILD], *f[RIGHT_CHILD], nodes, -t.leaves, nodes, &s.right)) {
    return "a child list does not hold one child index per node";
  }
  return children_fault(t.leaves, s);
}

// The steps of the tree's longest walk, a step out of order counted more
// than once in a tree too large to stay in the caches, and each category
// set word a walk may read from a cache line of its own: a walk meets at
// most `categorical` sets, and `words` words fill at most
// words / WALK_CATEGORY_WORDS_PER_LINE lines. Called after
// check_categories, which leaves the tree's words in s.bounds.
const char* charge_walk(const Shape& t, Scratch& s, Budget& budget) {
  const int64_t per_step = 1 + t.nodes / WALK_NODES_PER_STEP;
  const LongestWalk walk = longest_walk(t.nodes, per_step, s);  // halves < 2^31 * 2^17
  const int64_t words = t.cats > 0 ? s.bounds.back() : 0;
  const int64_t lines = std::min(walk.categorical, words / WALK_CATEGORY_WORDS_PER_LINE);
  return budget.walk_halves(walk.halves + lines * WALK_HALF_STEPS_PER_CATEGORY_LINE);
}

// Category sets: boundaries from 0, never falling, the last one the number
// of bitset words; a categorical split's threshold is the index of its set.
const char* check_categories(const TreeFields& f, const Shape& t, Scratch& s, Budget& budget,
                             std::string& out) {
  const bool reads_sets = t.has_nodes() && t.cats > 0;
  if (reads_sets) {
    if (!f[CAT_BOUNDARIES] ||
        !put_ints(out, TREE_KEYS[CAT_BOUNDARIES], *f[CAT_BOUNDARIES], t.cats + 1, 0,
                  INT_FIELD_MAX, &s.bounds) ||
        s.bounds[0] != 0) {
      return "cat_boundaries does not hold num_cat + 1 boundaries from 0";
    }
    for (size_t i = 1; i < s.bounds.size(); ++i) {
      if (s.bounds[i] < s.bounds[i - 1]) return "cat_boundaries falls";
    }
    if (const char* why = budget.hold(t.cats, MODEL_BYTES_PER_CATEGORY_SET)) return why;
    if (const char* why = budget.hold(s.bounds.back(), MODEL_BYTES_PER_CATEGORY_WORD)) return why;
    if (!f[CAT_THRESHOLD] || !put_ints(out, TREE_KEYS[CAT_THRESHOLD], *f[CAT_THRESHOLD],
                                       s.bounds.back(), 0, UINT32_MAX)) {
      return "cat_threshold does not hold the words its boundaries name";
    }
  }
  for (size_t i = 0; i < s.decision.size(); ++i) {
    if ((s.decision[i] & CATEGORICAL_BIT) == 0) continue;
    if (!reads_sets) return "a categorical split in a tree without category sets";
    const double set = s.thresholds[i];
    if (!(set >= 0.0 && set < static_cast<double>(t.cats))) {
      return "a categorical split names a category set outside the tree";
    }
  }
  return nullptr;
}

// Linear leaves: a constant per leaf, and per leaf a list of features and as
// many coefficients.
const char* check_linear(const TreeFields& f, Shape& t, Scratch& s, Budget& budget,
                         std::string& out) {
  if (f[LEAF_CONST] &&
      !put_numbers(out, TREE_KEYS[LEAF_CONST], *f[LEAF_CONST], t.leaves, Reader::NORMAL,
                   t.long_numbers)) {
    return "leaf_const does not hold one number per leaf (finite, 0 or at least "
           "2.2250738585072014e-308 in size)";
  }
  if (!f[NUM_FEATURES]) return nullptr;  // LightGBM then reads no feature lists either
  if (!put_ints(out, TREE_KEYS[NUM_FEATURES], *f[NUM_FEATURES], t.leaves, 0, INT_FIELD_MAX,
                &s.features)) {
    return "num_features does not hold one count per leaf";
  }
  int64_t total = 0, largest = 0;
  for (const int64_t n : s.features) {
    total += n;  // budgeted leaves of at most 2^31 each
    largest = std::max(largest, n);
  }
  if (const char* why = budget.hold(total, MODEL_BYTES_PER_COEFFICIENT)) return why;
  t.coefficients = total;
  // Refused here already, before the lists are read; the tree's whole parse
  // charge, its long numbers included, is taken once the tree is read.
  if (const char* why = budget.hold_while_parsed(total, MODEL_BYTES_PER_PARSED_COEFFICIENT)) {
    return why;
  }
  const int64_t steps = (largest + WALK_COEFFICIENTS_PER_STEP - 1) / WALK_COEFFICIENTS_PER_STEP;
  if (const char* why = budget.walk_halves(2 * steps)) return why;
  if (f[LEAF_FEATURES].has_value() != f[LEAF_COEFF].has_value()) {
    return "a linear tree has leaf_features without leaf_coeff, or the reverse";
  }
  if (!f[LEAF_FEATURES]) return nullptr;
  if (!put_ints(out, TREE_KEYS[LEAF_FEATURES], *f[LEAF_FEATURES], total, 0, LAST_FEATURE)) {
    return "leaf_features does not hold the features of 0 to 2567 that num_features counts";
  }
  if (!put_numbers(out, TREE_KEYS[LEAF_COEFF], *f[LEAF_COEFF], total, Reader::TERM,
                   t.long_numbers)) {
    return "leaf_coeff does not hold the numbers that num_features counts (finite, 0 or at least "
           "1e-250 in size)";
  }
  return nullptr;
}

// Checks one tree's fields and appends its plain text (without its "Tree="
// line) to out: only the fields prediction reads, in a fixed order. The
// statistics (split_gain, leaf_weight, leaf_count, internal_*) and shrinkage
// are left out unread. nullptr when sound, else the reason.
const char* check_tree(const TreeFields& f, Scratch& s, Budget& budget, std::string& out) {
  Shape t;
  if (const char* why = check_counts(f, t, budget, out)) return why;
  s.decision.clear();
  s.thresholds.clear();
  if (t.has_nodes()) {
    if (const char* why = check_nodes(f, t, s, out)) return why;
  }
  if (!f[LEAF_VALUE] ||
      !put_numbers(out, TREE_KEYS[LEAF_VALUE], *f[LEAF_VALUE], t.leaves, Reader::FINITE,
                   t.long_numbers)) {
    return "leaf_value does not hold num_leaves finite numbers";
  }
  if (const char* why = check_categories(f, t, s, budget, out)) return why;
  if (t.has_nodes()) {
    if (const char* why = charge_walk(t, s, budget)) return why;
  }
  if (f[IS_LINEAR]) {
    out += "is_linear=";
    put_int(out, t.linear);
    out += '\n';
  }
  if (t.linear != 0) {
    if (const char* why = check_linear(f, t, s, budget, out)) return why;
  }
  out += '\n';
  // LightGBM holds each number field of the tree as a list of tokens while
  // it parses it; a longer token takes a larger block.
  return budget.hold_while_parsed(t.coefficients * MODEL_BYTES_PER_PARSED_COEFFICIENT +
                                      t.long_numbers * MODEL_BYTES_PER_LONG_NUMBER,
                                  1);
}

// The header fields LightGBM reads and prediction needs; any other header
// line is left out.
enum HeaderField {
  NUM_CLASS, NUM_TREE_PER_ITERATION, LABEL_INDEX, MAX_FEATURE_IDX, OBJECTIVE, AVERAGE_OUTPUT,
  FEATURE_NAMES, FEATURE_INFOS, TREE_SIZES, HEADER_FIELD_COUNT
};
constexpr std::array<string_view, HEADER_FIELD_COUNT> HEADER_KEYS = {
    "num_class", "num_tree_per_iteration", "label_index", "max_feature_idx", "objective",
    "average_output", "feature_names", "feature_infos", "tree_sizes"};
using HeaderFields = std::array<std::optional<string_view>, HEADER_FIELD_COUNT>;

// The objectives LightGBM knows whose prediction is one number per row, and
// the parameter each takes.
enum class Takes { NOTHING, SQRT, IGNORED_SQRT, SIGMOID };
struct Objective {
  string_view name;
  Takes takes;
};
constexpr Objective OBJECTIVES[] = {
    // "sqrt" squares the output back.
    {"regression", Takes::SQRT}, {"regression_l1", Takes::SQRT}, {"fair", Takes::SQRT},
    {"quantile", Takes::SQRT}, {"mape", Takes::SQRT},
    // "sqrt" changes nothing: these drop it or transform the output otherwise.
    {"huber", Takes::IGNORED_SQRT}, {"poisson", Takes::IGNORED_SQRT},
    {"gamma", Takes::IGNORED_SQRT}, {"tweedie", Takes::IGNORED_SQRT},
    {"binary", Takes::SIGMOID}, {"cross_entropy", Takes::NOTHING},
    {"cross_entropy_lambda", Takes::NOTHING}, {"lambdarank", Takes::NOTHING},
    {"rank_xendcg", Takes::NOTHING}};
// The names LightGBM maps to another one when they are the whole value.
constexpr std::pair<string_view, string_view> OBJECTIVE_ALIASES[] = {
    {"regression_l2", "regression"}, {"mean_squared_error", "regression"}, {"mse", "regression"},
    {"l2", "regression"}, {"l2_root", "regression"}, {"root_mean_squared_error", "regression"},
    {"rmse", "regression"}, {"mean_absolute_error", "regression_l1"}, {"l1", "regression_l1"},
    {"mae", "regression_l1"}, {"xentropy", "cross_entropy"},
    {"xentlambda", "cross_entropy_lambda"}, {"mean_absolute_percentage_error", "mape"},
    {"xendcg", "rank_xendcg"}, {"xe_ndcg", "rank_xendcg"}, {"xe_ndcg_mart", "rank_xendcg"},
    {"xendcg_mart", "rank_xendcg"}, {"none", "custom"}, {"null", "custom"}, {"na", "custom"},
    {"softmax", "multiclass"}, {"multiclass_ova", "multiclassova"}, {"ova", "multiclassova"},
    {"ovr", "multiclassova"}};

// The binary objective's "sigmoid:X". LightGBM reads X with a reader of its
// own that is not correctly rounded (digits summed in a double, exponent
// capped), so a long or extreme token may read as another value than ours,
// even 0 or infinity. A short positive token of moderate size reads close to
// its true value in any such reader: the check asks for one and hands the
// token on as it is, so the model scores exactly as LightGBM scores it.
constexpr size_t SIGMOID_MAX_CHARS = 32;
constexpr double SIGMOID_MIN = 1e-30;
constexpr double SIGMOID_MAX = 1e30;
const char* sigmoid_fault(Tokens& tokens, std::string& canonical) {
  string_view t, extra;
  constexpr string_view KEY = "sigmoid:";
  if (!tokens.next(t) || t.substr(0, KEY.size()) != KEY || tokens.next(extra)) {
    return "the binary objective does not carry one sigmoid parameter";
  }
  const string_view x = t.substr(KEY.size());
  double sigmoid = 0.0;
  if (x.size() > SIGMOID_MAX_CHARS || !read_number(x, Reader::FINITE, sigmoid) ||
      !(sigmoid >= SIGMOID_MIN && sigmoid <= SIGMOID_MAX)) {
    return "the binary objective's sigmoid parameter is not a number of 1e-30 to 1e30 written in "
           "at most 32 characters";
  }
  canonical += ' ';
  canonical += t;
  return nullptr;
}

// The objective in the form LightGBM is given it (empty for raw scores), when
// it is one whose prediction is one number per row. LightGBM maps a
// whole-value alias first, then takes the first token as the type.
const char* objective_fault(string_view value, std::string& canonical) {
  for (const auto& [alias, name] : OBJECTIVE_ALIASES) {
    if (value == alias) value = name;
  }
  Tokens tokens(value);
  string_view type, t;
  if (!tokens.next(type)) return "the objective is empty";
  canonical.clear();
  if (type == "custom") return tokens.next(t) ? "the custom objective takes no parameter" : nullptr;
  if (type == "multiclass" || type == "multiclassova") {
    return "a multiclass objective gives one output per class (one output per row is required)";
  }
  for (const Objective& o : OBJECTIVES) {
    if (type != o.name) continue;
    canonical = type;
    if (o.takes == Takes::SIGMOID) return sigmoid_fault(tokens, canonical);
    if (!tokens.next(t)) return nullptr;
    if (o.takes == Takes::NOTHING || t != "sqrt" || tokens.next(t)) {
      return o.takes == Takes::NOTHING ? "the objective takes no parameter"
                                       : "the objective takes no parameter but \"sqrt\"";
    }
    if (o.takes == Takes::SQRT) canonical += " sqrt";
    return nullptr;
  }
  return "the objective is not one LightGBM knows";
}

const char* header_fault(const HeaderFields& h, std::string& objective, int64_t& label_index) {
  int64_t v = 0;
  if (!h[NUM_CLASS] || !one_int(*h[NUM_CLASS], 1, 1, v)) return "the model must have num_class=1";
  if (h[NUM_TREE_PER_ITERATION] && !one_int(*h[NUM_TREE_PER_ITERATION], 1, 1, v)) {
    return "the model must have one tree per iteration";
  }
  if (!h[LABEL_INDEX] || !one_int(*h[LABEL_INDEX], -INT_FIELD_MAX, INT_FIELD_MAX, label_index)) {
    return "label_index is missing or not an integer of -2147483647 to 2147483647";
  }
  if (!h[MAX_FEATURE_IDX] || !one_int(*h[MAX_FEATURE_IDX], LAST_FEATURE, LAST_FEATURE, v)) {
    return "the model does not take 2568 features (max_feature_idx must be 2567)";
  }
  if (h[AVERAGE_OUTPUT] && !h[AVERAGE_OUTPUT]->empty()) return "average_output takes no value";
  // The model's names and infos are only counted (in one pass, nothing
  // kept): LightGBM is given feature_lines() instead.
  const auto count_ok = [](string_view value) {
    return each_token(value, static_cast<int64_t>(FEATURE_COUNT), [](string_view, int64_t) { return true; });
  };
  if (!h[FEATURE_NAMES] || !count_ok(*h[FEATURE_NAMES])) return "feature_names does not name 2568 features";
  if (!h[FEATURE_INFOS] || !count_ok(*h[FEATURE_INFOS])) return "feature_infos does not describe 2568 features";
  objective.clear();
  if (h[OBJECTIVE]) return objective_fault(*h[OBJECTIVE], objective);
  return nullptr;
}

// The feature names and infos LightGBM is given: "Column_0" to
// "Column_2567" (the names LightGBM gives unnamed columns) and "none" for
// every range. Prediction reads neither, while LightGBM cuts every header
// line at each '=' before it looks at its key: the model's own names, a
// crafted line of "a=a=a..." among them, never reach it.
const std::string& feature_lines() {
  static const std::string lines = [] {
    std::string names = "feature_names=", infos = "feature_infos=";
    for (size_t i = 0; i < FEATURE_COUNT; ++i) {
      names += (i ? " Column_" : "Column_") + std::to_string(i);
      infos += i ? " none" : "none";
    }
    return names + '\n' + infos + '\n';
  }();
  return lines;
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
    // Feature names may hold '=' (LightGBM writes them as it was given them).
    if (value.find('=') != string_view::npos && k != FEATURE_NAMES) {
      return "a header line holds more than one '='";
    }
    h[k] = value;
    return nullptr;
  }
  if (value.find('=') != string_view::npos && key != "monotone_constraints") {
    return "a header line holds more than one '='";
  }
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
  int64_t label_index = 0;
  if (const char* fault = header_fault(header, objective, label_index)) {
    why = fault;
    return false;
  }
  if (!at_tree) {
    why = "the model has no trees";
    return false;
  }

  out.reserve(text.size());
  out += "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=";
  put_int(out, label_index);
  out += "\nmax_feature_idx=";
  put_int(out, LAST_FEATURE);
  out += '\n';
  if (!objective.empty()) out += "objective=" + objective + "\n";
  if (header[AVERAGE_OUTPUT]) out += "average_output\n";
  out += feature_lines();
  out += '\n';

  // The trees: each a "Tree=" line, then its field lines up to an empty
  // line; empty lines between trees; "end of trees" after the last.
  Scratch scratch;
  Budget budget;
  std::vector<size_t> starts;
  size_t trees_end = 0;
  bool ended = false;
  while (!ended) {
    const size_t index = starts.size();
    if (static_cast<int64_t>(index) >= MAX_MODEL_TREES) {
      why = over_cap(MAX_MODEL_TREES, "trees");
      return false;
    }
    starts.push_back(lines.line_start());
    TreeFields fields;
    const char* fault = read_tree_block(lines, fields);
    if (fault == nullptr) {
      out += "Tree=" + std::to_string(index) + "\n";
      fault = check_tree(fields, scratch, budget, out);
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

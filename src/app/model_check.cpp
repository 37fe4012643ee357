// Structural checks of a LightGBM text model (see model_check.h).
//
// A tree of the text model is the block of "key=value" lines after a "Tree="
// line, up to an empty line and at most MAX_TREE_LINES lines; a key named twice
// takes its last value. That is how LightGBM reads it, so these checks see
// exactly what its loader will take.
#include "app/model_check.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t MAX_TREE_LINES = 22;
// Bit 0 of a node's decision type marks a categorical split.
constexpr int64_t CATEGORICAL_MASK = 1;
// Values are read with a ceiling, so that no run of digits can wrap.
constexpr int64_t VALUE_CEILING = INT64_C(1) << 40;

using Fields = std::unordered_map<std::string_view, std::string_view>;

// Calls parse(token) on each space- or tab-separated token of a value, into
// out; false as soon as one token does not parse.
template <typename T, typename Parse>
bool parse_tokens(std::string_view v, std::vector<T>& out, Parse parse) {
  out.clear();
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == ' ' || v[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < v.size() && v[end] != ' ' && v[end] != '\t') ++end;
    T x{};
    if (!parse(v.substr(i, end - i), x)) return false;
    out.push_back(x);
    i = end;
  }
  return true;
}

// The integers of a value: each an optional '-' and digits, read with a
// ceiling so that no run of digits can wrap.
bool parse_ints(std::string_view v, std::vector<int64_t>& out) {
  return parse_tokens(v, out, [](std::string_view t, int64_t& x) {
    const bool negative = !t.empty() && t[0] == '-';
    if (negative) t.remove_prefix(1);
    if (t.empty()) return false;
    for (const char c : t) {
      if (c < '0' || c > '9') return false;
      x = std::min<int64_t>(x * 10 + (c - '0'), VALUE_CEILING);
    }
    if (negative) x = -x;
    return true;
  });
}

bool parse_doubles(std::string_view v, std::vector<double>& out) {
  return parse_tokens(v, out, [](std::string_view t, double& x) {
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    return ec == std::errc() && ptr == t.data() + t.size();
  });
}

// A field of exactly n integers.
bool int_field(const Fields& f, std::string_view key, int64_t n, std::vector<int64_t>& out) {
  const auto it = f.find(key);
  return it != f.end() && parse_ints(it->second, out) && static_cast<int64_t>(out.size()) == n;
}

// One integer field; `fallback` when absent.
bool int_value(const Fields& f, std::string_view key, int64_t fallback, int64_t& out) {
  const auto it = f.find(key);
  if (it == f.end()) {
    out = fallback;
    return true;
  }
  std::vector<int64_t> v;
  if (!parse_ints(it->second, v) || v.size() != 1) return false;
  out = v[0];
  return true;
}

// Reads the block of the tree whose "Tree=" line ends at `at`; nullptr when it
// reads as LightGBM will read it, else the reason.
const char* read_tree_block(std::string_view text, size_t at, Fields& fields) {
  size_t p = at;
  for (size_t line = 0; line < MAX_TREE_LINES; ++line) {
    if (p >= text.size()) return "a tree runs to the end of the text";
    if (text[p] == '\r' || text[p] == '\n') return nullptr;
    const size_t eol = text.find_first_of("\r\n", p);
    if (eol == std::string_view::npos) return "a tree runs to the end of the text";
    const size_t eq = text.find('=', p);
    if (eq == std::string_view::npos || eq > eol) return "a tree line holds no '='";
    fields[text.substr(p, eq - p)] = text.substr(eq + 1, eol - eq - 1);
    p = eol;
    if (p < text.size() && text[p] == '\r') ++p;
    if (p < text.size() && text[p] == '\n') ++p;
  }
  return nullptr;
}

const char* tree_fault(const Fields& f) {
  int64_t leaves = 0, cats = 0, linear = 0;
  if (!int_value(f, "num_leaves", -1, leaves) || leaves < 1) return "a tree has no leaves";
  if (!int_value(f, "num_cat", 0, cats) || cats < 0) return "a tree's category count is wrong";
  if (!int_value(f, "is_linear", 0, linear)) return "a tree's linear flag is not a number";
  std::vector<int64_t> ints;
  std::vector<double> values;

  if (linear != 0 && f.count("num_features")) {
    if (!int_field(f, "num_features", leaves, ints)) return "a linear tree's feature counts are wrong";
    int64_t total = 0;
    for (int64_t n : ints) {
      if (n < 0) return "a linear tree's feature counts are wrong";
      total = std::min(total + n, VALUE_CEILING);
    }
    for (const std::string_view key : {std::string_view("leaf_features"), std::string_view("leaf_coeff")}) {
      if (!f.count(key)) continue;
      if (!(parse_doubles(f.at(key), values) && static_cast<int64_t>(values.size()) == total)) {
        return "a linear tree's leaf features do not match their counts";
      }
    }
  }

  // The category bitsets: boundaries from 0, never falling, the last one the
  // number of bitset words.
  std::vector<int64_t> bounds;
  if (cats > 0) {
    if (!int_field(f, "cat_boundaries", cats + 1, bounds) || bounds[0] != 0) {
      return "a tree's category boundaries are wrong";
    }
    for (size_t i = 1; i < bounds.size(); ++i) {
      if (bounds[i] < bounds[i - 1]) return "a tree's category boundaries are wrong";
    }
    if (!int_field(f, "cat_threshold", bounds.back(), ints)) {
      return "a tree's category bitsets do not match their boundaries";
    }
    for (int64_t w : ints) {
      if (w < 0 || w > UINT32_MAX) return "a tree's category bitsets do not match their boundaries";
    }
  }
  if (leaves == 1) return nullptr;

  // The nodes: every child index inside its array, every node but the root
  // and every leaf the child of exactly one node. Such a tree has no cycle
  // that a walk from the root can enter.
  const int64_t nodes = leaves - 1;
  std::vector<char> seen_node(static_cast<size_t>(nodes), 0), seen_leaf(static_cast<size_t>(leaves), 0);
  for (const std::string_view key : {std::string_view("left_child"), std::string_view("right_child")}) {
    if (!int_field(f, key, nodes, ints)) return "a tree's child lists do not match its nodes";
    for (int64_t c : ints) {
      char* seen = nullptr;
      if (c >= 0) {
        if (c == 0 || c >= nodes) return "a tree names a child node outside it";
        seen = &seen_node[static_cast<size_t>(c)];
      } else {
        const int64_t leaf = -c - 1;
        if (leaf >= leaves) return "a tree names a leaf outside it";
        seen = &seen_leaf[static_cast<size_t>(leaf)];
      }
      if (*seen) return "a tree reaches one node twice";
      *seen = 1;
    }
  }
  // LightGBM itself checks the number of thresholds and leaf values; only a
  // categorical split's threshold, the index of its bitset, is read here.
  if (f.count("decision_type")) {
    if (!int_field(f, "decision_type", nodes, ints)) return "a tree's decision types do not match its nodes";
    bool thresholds_read = false;
    for (size_t i = 0; i < ints.size(); ++i) {
      if ((ints[i] & CATEGORICAL_MASK) == 0) continue;
      if (!thresholds_read) {
        if (!(f.count("threshold") && parse_doubles(f.at("threshold"), values) &&
              static_cast<int64_t>(values.size()) == nodes)) {
          return "a tree's thresholds do not match its nodes";
        }
        thresholds_read = true;
      }
      const double t = values[i];
      if (!std::isfinite(t) || t < 0.0 || t >= static_cast<double>(cats)) {
        return "a categorical split names a category set outside the tree";
      }
    }
  }
  return nullptr;
}

}  // namespace

const char* tree_structure_fault(std::string_view text) {
  constexpr std::string_view TREE_HEAD = "Tree=";
  Fields fields;
  for (size_t at = text.find(TREE_HEAD); at != std::string_view::npos;
       at = text.find(TREE_HEAD, at + TREE_HEAD.size())) {
    // LightGBM's tree starts on the line after the "Tree=" line.
    size_t p = text.find_first_of("\r\n", at);
    if (p == std::string_view::npos) return "a tree runs to the end of the text";
    if (text[p] == '\r') ++p;
    if (p < text.size() && text[p] == '\n') ++p;
    fields.clear();
    if (const char* why = read_tree_block(text, p, fields)) return why;
    if (const char* why = tree_fault(fields)) return why;
  }
  return nullptr;
}

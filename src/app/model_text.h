// Reading a LightGBM text model as hostile input: checked in one pass, then
// written back in the plain form that LightGBM parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The largest model text read. The embedded model's text is about 1 MiB and a
// model of a few thousand trees stays well below this.
constexpr size_t MAX_MODEL_TEXT_SIZE = size_t{128} << 20;

// What one model may ask LightGBM to hold, counted over all its trees before
// LightGBM sizes anything. LightGBM writes about 120 bytes of text per leaf
// and 200 per tree, so a model it wrote that fits in MAX_MODEL_TEXT_SIZE holds
// at most about 1.1 million leaves and 670,000 trees; crafted texts of a few
// bytes per item could ask for several times more, and for gigabytes.
constexpr int64_t MAX_MODEL_TREES = 500'000;
constexpr int64_t MAX_MODEL_LEAVES = 4'000'000;
// 32-bit words of the categorical splits' category bitsets.
constexpr int64_t MAX_MODEL_CATEGORY_WORDS = 16'000'000;
// Coefficients of linear leaves.
constexpr int64_t MAX_MODEL_COEFFICIENTS = 8'000'000;

// LightGBM walks a tree by the child, feature, category and boundary indices
// of its text without checking them, sizes arrays by counts from the text,
// divides by header counts, and reads numbers with three different readers.
// So a model text is read here once, line by line and token by token (tokens
// are separated by single blanks; a line ends at "\r\n", "\n" or "\r"), and
// every field the prediction path uses is checked: the header (one class and
// one tree per iteration, an objective with one output per row, the 2568
// features, a tree_sizes that matches the trees) and every tree (counts backed
// by as many tokens and within the caps above, numbers as LightGBM's reader of
// that field reads them, indices inside their arrays, a proper binary tree).
// On success `out` holds the text that LightGBM is to parse: the checked
// fields, each number written in a form that LightGBM's reader of its field
// reads as the checked value, with feature names and infos of our own (the
// model's are only counted: prediction reads neither), and true is returned.
// Otherwise `why` says what is wrong.
bool check_model_text(std::string_view text, std::string& out, std::string& why);

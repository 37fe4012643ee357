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

// What one model may ask of LightGBM, counted over all its trees during the
// check, before LightGBM sizes anything.
constexpr int64_t MAX_MODEL_TREES = 500'000;

// The numbers a prediction multiplies, the coefficients of linear leaves,
// must be 0 or at least this in size. A product with a subnormal result took
// 45 to 70 ns here, against 2 ns for a normal one: a linear leaf of 4
// million coefficients of 2.2e-308 on a feature below 1 cost 258 to 303 ms a
// file. LightGBM reads a feature of 1e-35 or less as 0, so with this floor
// every product of a coefficient and a feature is 0, infinite or above
// 1e-285 in size. LightGBM itself writes 0 for any coefficient of 1e-35 or
// less. Leaf values and linear constants are only added up, which costs no
// more with subnormal numbers: a leaf value may be any finite number (a
// random forest writes its leaf values unrounded, with a large lambda_l2 or
// a tiny max_delta_step down to subnormal ones), a constant any that
// std::stod, LightGBM's reader of it, takes (0 or normal). Only their sum
// is then multiplied or divided, once a prediction (an average, a sigmoid,
// a square).
constexpr double MIN_MODEL_TERM = 1e-250;

// Memory: what LightGBM holds per item while it parses and keeps the model
// (its arrays, its copies of the lines, our checked text), measured with the
// longest numbers the check writes (bench/crafted_models.py) and rounded up
// so that each shape measured stays within its count. A tree of one leaf
// took 807 bytes, of two leaves 1,230 (its first split brings every node
// array); a further leaf with its split at most 249 (in a tree of a million
// leaves; 71 in trees of four). A linear tree's leaf took up to 365 (in a
// tree of 2^20 + 1 leaves; a linear tree of two leaves 1,513), a category set
// with its one word 92 in trees of two leaves, a word of a large set 26. A
// coefficient took 44 in trees of 160 (in leaves of 20), but while LightGBM
// parses a tree it holds each number field of it as a list of string tokens
// besides: a tree of 2^21 + 1 coefficients (as that list has just doubled)
// took 175 each. Those were numbers of 23 characters; one of 24 (a negative
// one of 17 digits and a three-digit exponent, the longest the check
// writes) no longer fits the allocator's 32-byte block: 19 bytes more a
// coefficient of that tree, 20 a leaf (its value and threshold) of a tree
// of 633,000. So a coefficient counts MODEL_BYTES_PER_COEFFICIENT; and the
// tree that asks the most while parsed MODEL_BYTES_PER_PARSED_COEFFICIENT
// more for each of its coefficients and MODEL_BYTES_PER_LONG_NUMBER more for
// each of its numbers written in more than MODEL_SHORT_TOKEN_CHARS
// characters (in many small trees they add 1 to 3 bytes each, within the
// other weights' rounding).
constexpr int64_t MODEL_BYTES_PER_TREE = 768;
constexpr int64_t MODEL_BYTES_PER_LEAF = 256;
constexpr int64_t MODEL_BYTES_PER_LINEAR_LEAF = 128;  // more, for a linear tree's leaf
constexpr int64_t MODEL_BYTES_PER_COEFFICIENT = 48;
constexpr int64_t MODEL_BYTES_PER_PARSED_COEFFICIENT = 128;
constexpr int64_t MODEL_BYTES_PER_LONG_NUMBER = 24;
constexpr size_t MODEL_SHORT_TOKEN_CHARS = 23;
constexpr int64_t MODEL_BYTES_PER_CATEGORY_SET = 64;
constexpr int64_t MODEL_BYTES_PER_CATEGORY_WORD = 32;
// This keeps any model that passes under about 720 MiB (the worst crafted
// models found: 711 to 712 MiB; 710 for many small trees whose numbers all
// take 24 characters, which count only in the tree that asks the most) and
// its load about as long as the earlier weights allowed (the longest load
// found: 7.4 s on a busy machine, where the earlier weights' longest took
// 9.3 s, and 2.9 s on the idle one). A model
// LightGBM writes within MAX_MODEL_TEXT_SIZE and MAX_MODEL_TREES (at least
// about 270 bytes of text a tree of two leaves, 90 a further leaf, 25 a
// coefficient) asks for at most about 610 MiB.
constexpr int64_t MAX_MODEL_BYTES = int64_t{704} << 20;

// Scoring: a prediction walks every tree from its root to a leaf, then adds
// up the coefficients of a linear leaf. The longest walk a file can make the
// model take is counted in steps, each at most about what walking a tree of
// one leaf costs (docs/robustness.md has the measures): one a tree, one a
// numerical split and WALK_HALF_STEPS_PER_CATEGORICAL_SPLIT half steps a
// categorical one on the tree's longest path (a categorical split took 1.5
// times a numerical one in chains in random order, as much in trees of two
// leaves), and one per WALK_COEFFICIENTS_PER_STEP coefficients of its
// largest linear leaf (32 coefficients, each leaf's list in cache lines of
// its own, took 2.5 times what a tree of one leaf took). A numerical split
// that follows its parent in the tree's arrays counts half a step: the walk
// then reads the arrays in order (a chain that LightGBM grows by splitting
// one leaf again and again is so numbered; such splits took a fourth of
// what they took in random order, with turns at random). In a tree of
// WALK_NODES_PER_STEP nodes or more, whose arrays no longer stay in the
// caches, each other step of the path counts 1 + nodes / WALK_NODES_PER_STEP
// times (a split of a tree of 4 million nodes in random order took 8 times
// what one of 65,535 took). A categorical split reads one word of its
// category set, from a cache line of its own when the sets are large: in
// chains of 65,535 splits in random order, a split whose set held 1 word
// took 65 ns, 8 words 108, 16 and 25 words 153 to 162, 64 words 187 (sets
// of 1,024 words, a page each, fill the memory budget long before they fill
// the walk). So each 16-word line of its tree's category sets that the walk
// may read, one at most per categorical split on the path, counts
// WALK_HALF_STEPS_PER_CATEGORY_LINE half steps more. Half steps are summed
// over the model.
constexpr int64_t WALK_HALF_STEPS_PER_CATEGORICAL_SPLIT = 3;
constexpr int64_t WALK_HALF_STEPS_PER_CATEGORY_LINE = 6;
constexpr int64_t WALK_CATEGORY_WORDS_PER_LINE = 16;
constexpr int64_t WALK_COEFFICIENTS_PER_STEP = 16;
constexpr int64_t WALK_NODES_PER_STEP = 65'536;
// About 40 ms a scanned file at most on the idle machine, twice that on a
// busy one (the worst crafted models found: 38 and 77 ms; chains of category
// sets of 8 to 25 words at the bound 33 to 37 ms, where the same machine
// took 36 to 57 ms for walk_trees_and_chains). 1,000 trees of up
// to 255 leaves that LightGBM grew leaf-wise took 18,422.5 steps, and 280
// chains of 4,094 splits it grew (num_leaves 4,095, min_data_in_leaf 1)
// 573,580.
constexpr int64_t MAX_MODEL_WALK_STEPS = 1'000'000;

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

// Reading a LightGBM text model as hostile input: checked in one pass, then
// written back in the plain form that LightGBM parses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The largest model text read. The embedded model's text is about 1 MiB and a
// model of a few thousand trees stays well below this.
constexpr size_t MAX_MODEL_TEXT_SIZE = size_t{128} << 20;

// LightGBM walks a tree by the child, feature, category and boundary indices
// of its text without checking them, sizes arrays by counts from the text,
// and divides by header counts; two of its readers also split the same line
// differently. So a model text is read here once, line by line and token by
// token (tokens are separated by single blanks; a line ends at "\r\n", "\n" or
// "\r"), and every field the prediction path uses is checked: the header (one
// class and one tree per iteration, an objective with one output per row, the
// 2568 features, a tree_sizes that matches the trees) and every tree (counts
// backed by as many tokens, numbers in a strict form, indices inside their
// arrays, a proper binary tree). On success `out` holds the text that
// LightGBM is to parse: the checked header fields and trees, written with
// plain separators, and true is returned. Otherwise `why` says what is wrong.
bool check_model_text(std::string_view text, std::string& out, std::string& why);

// Structural checks of a LightGBM text model before LightGBM parses it.
#pragma once

#include <string_view>

// LightGBM walks a tree by the child, category and boundary indices of its
// text without checking them, so a crafted model could make a prediction read
// outside its arrays or loop for ever. Every tree of the text (every place
// where LightGBM could start one: each "Tree=" line) must be a proper binary
// tree whose indices stay inside their arrays. Returns nullptr for a sound
// text, else a short reason.
const char* tree_structure_fault(std::string_view text);

// The warning-text patterns behind the parser-warning features.
#pragma once

#include <string>
#include <vector>

// 87 patterns; entry i sets feature 2480 + i. An entry ending in "..."
// matches texts that begin with the rest of it; one beginning with "..."
// matches texts that end with the rest of it.
extern const std::vector<std::string> PEFILE_WARNINGS;

// Index into PEFILE_WARNINGS of the first entry that matches the text, or -1.
int match_warning(const std::string& text);

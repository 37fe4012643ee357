/*
 * Checks that the 87-entry warning table stays fixed text for text, and that the warnings step
 * turns a record's warning strings into one 1.0 flag per matched entry plus a count of distinct
 * matched entries. expect_warnings builds a PEParsed holding only valid and warnings. It runs
 * extract_warnings on the warnings slice of a sentinel-filled vector and hands the expected
 * nonzero slots to expect_group. The cases pin match_warning to the first match in table order.
 * Entries 0 to 76 are prefixes ending in "..." and entries 77 to 86 are suffixes starting with it,
 * so a text fitting several entries lands on the lowest index.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/features.h"
#include "features/warnings.h"
#include "group_check.h"

namespace {

// One flag slot per table entry; the count slot follows directly after the last flag.
constexpr int FLAGS = 87;
constexpr int COUNT_AT = WARNINGS_OFFSET + FLAGS;  // 2567

// Runs the step on a sentinel-filled vector and checks the whole group: a
// flag of 1.0 at each listed entry, their number at the count, 0.0 elsewhere.
void expect_warnings(bool valid, const std::vector<std::string>& warnings,
                     const std::set<int>& entries) {
  PEParsed pe;
  pe.valid = valid;
  pe.warnings = warnings;
  std::vector<float> vec = sentinel_vector();
  extract_warnings(pe, group_span<WARNINGS_GROUP>(FeatureSpan(vec.data(), FEATURE_COUNT)));
  std::map<int, float> nonzero;
  // Expected flags sit at absolute vector positions shifted by WARNINGS_OFFSET, even though the
  // step itself only received the group slice.
  for (int e : entries) nonzero[WARNINGS_OFFSET + e] = 1.0f;
  // With no match the count stays 0.0 and needs no map entry. For example, entries {67, 81} expect
  // 1.0 at WARNINGS_OFFSET+67 and WARNINGS_OFFSET+81, and 2.0 at COUNT_AT.
  if (!entries.empty()) nonzero[COUNT_AT] = static_cast<float>(entries.size());
  expect_group(vec, WARNINGS_OFFSET, static_cast<int>(FEATURE_COUNT), nonzero);
}

}  // namespace

TEST(WarningList, HoldsTheExactTexts) {
  ASSERT_EQ(PEFILE_WARNINGS.size(), 87u);
  // FNV-1a 64 of the 87 texts joined by "\n", and the joined length,
  // computed with a few lines of Python from the text table of the
  // warning patterns. Any changed byte changes a feature's meaning.
  std::string joined;
  for (size_t i = 0; i < PEFILE_WARNINGS.size(); ++i) {
    // The separator goes only between texts, so the joined length is the sum of the 87 text
    // lengths plus 86.
    if (i) joined += '\n';
    joined += PEFILE_WARNINGS[i];
  }
  uint64_t h = 0xcbf29ce484222325ull;
  // XOR before multiply is the 1a order; iterating as unsigned char keeps bytes above 0x7F from
  // sign-extending into the hash.
  for (unsigned char c : joined) h = (h ^ c) * 0x100000001b3ull;
  EXPECT_EQ(joined.size(), 4520u);
  EXPECT_EQ(h, 0xe96e2b62df6a827full);

  // A set merges equal texts, so 87 distinct members means no two entries can claim the same
  // warning.
  std::set<std::string> distinct(PEFILE_WARNINGS.begin(), PEFILE_WARNINGS.end());
  EXPECT_EQ(distinct.size(), 87u);
  for (size_t i = 0; i < PEFILE_WARNINGS.size(); ++i) {
    const std::string& w = PEFILE_WARNINGS[i];
    // The first 77 entries (0 to 76) must end in "..." and the last 10 must start with it, never
    // both and never neither.
    const bool prefix = w.ends_with("...");
    const bool suffix = w.starts_with("...");
    EXPECT_NE(prefix, suffix) << i;
    EXPECT_EQ(prefix, i < 77) << i;
  }
}

// The parser pushes exactly these texts; each must hit its own entry.
TEST(WarningList, ParserTextsSetTheirOwnFlag) {
  const std::vector<std::pair<int, std::string>> parser_texts = {
      {0, "AddressOfEntryPoint lies outside the sections' boundaries..."},
      {3, "Corrupt header..."},
      {61, "Rich Header is malformed..."},
      {66, "SizeOfHeaders is smaller than AddressOfEntryPoint..."},
      {67, "Suspicious flags set for section..."},
      {68, "Suspicious NumberOfRvaAndSizes in the Optional Header..."},
      {74, "Too many sections..."},
      {77, "...Contents are null-bytes."},
      {79, "...PointerToRawData points beyond the end of the file."},
      {81, "...SizeOfRawData is larger than file."},
      {82, "...VirtualSize is extremely large > 256MiB"},
      {83, "...VirtualAddress is beyond 0x10000000"},
  };
  std::vector<std::string> all;
  std::set<int> entries;
  for (const auto& [entry, text] : parser_texts) {
    EXPECT_EQ(PEFILE_WARNINGS[entry], text);
    EXPECT_EQ(match_warning(text), entry) << text;
    all.push_back(text);
    entries.insert(entry);
  }
  // Guards against a repeated index in the list, which the set would merge, and lets the count
  // slot be checked at 12.0.
  ASSERT_EQ(entries.size(), 12u);
  expect_warnings(true, all, entries);
}

TEST(WarningFeatures, FirstMatchAndDistinctCount) {
  struct Case {
    const char* what;
    bool valid;
    std::vector<std::string> warnings;
    std::set<int> flags;  // entries expected at 1.0; the count is their number
  };
  // "stem alone" and "shorter than the stem" show that the trailing dots are optional but every
  // stem byte is required. An invalid record sets nothing, even for a known text. The texts for 84
  // and 85 also end with entry 86's generic stem, so their lower indices must win.
  const std::vector<Case> cases = {
      {"invalid record", false, {"Corrupt header..."}, {}},
      {"no warnings", true, {}, {}},
      {"one exact text", true, {"Corrupt header..."}, {3}},
      {"stem alone, no dots", true, {"Corrupt header"}, {3}},
      {"shorter than the stem", true, {"Corrupt heade"}, {}},
      {"prefix stem followed by more words", true, {"Too many sections (120)"}, {74}},
      {"same entry twice counts once",
       true,
       {"...Contents are null-bytes.", "Section .data Contents are null-bytes."},
       {77}},
      {"two different entries",
       true,
       {"Suspicious flags set for section...", "...SizeOfRawData is larger than file."},
       {67, 81}},
      {"letter case is significant", true, {"corrupt header...", "TOO MANY SECTIONS..."}, {}},
      {"empty text", true, {""}, {}},
      {"unknown text", true, {"Something else entirely"}, {}},
      {"earlier broad prefix hides the narrower one",
       true,
       {"Error parsing the Delay import directory at RVA 0x4000"},
       {11}},
      {"symbol entries before the generic suffix", true, {"Too many symbol entries. Assuming corrupt."}, {84}},
      {"ordinal entries before the generic suffix", true, {"1000 ordinal entries. Assuming corrupt."}, {85}},
      {"generic suffix", true, {"Odd table. Assuming corrupt."}, {86}},
      {"text fitting a prefix and a suffix entry takes the earlier entry",
       true,
       {"Corrupt header...Contents are null-bytes."},
       {3}},
      {"suffix pattern needs the text to end with its stem",
       true,
       {"...SizeOfRawData is larger than file. (twice)"},
       {}},
  };
  for (const Case& c : cases) {
    // Tags every failure raised inside expect_warnings with the case name.
    SCOPED_TRACE(c.what);
    expect_warnings(c.valid, c.warnings, c.flags);
  }
}

// Entry 12 lies behind entry 11: no text can ever set it.
TEST(WarningFeatures, EntryTwelveIsNeverSet) {
  // Every table text is tried, both bare and with a tail, covering each prefix and suffix stem
  // including entry 12's own.
  for (const std::string& text : PEFILE_WARNINGS) {
    EXPECT_NE(match_warning(text), 12);
    EXPECT_NE(match_warning(text + " tail"), 12);
  }
  // A Delay import text still lands on entry 11, whose broader prefix is checked first.
  EXPECT_EQ(match_warning("Error parsing the Delay import directory at RVA..."), 11);
}

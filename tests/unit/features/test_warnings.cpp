#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/features.h"
#include "features/warnings.h"

namespace {

constexpr int FLAGS = 87;
constexpr int COUNT_AT = WARNINGS_OFFSET + FLAGS;  // 2567

// Runs the step on a vector pre-filled with a sentinel, so that a value the
// step fails to write shows up.
std::vector<float> run_warnings(bool valid, const std::vector<std::string>& warnings) {
  PEParsed pe;
  pe.valid = valid;
  pe.warnings = warnings;
  std::vector<float> vec(FEATURE_COUNT, -7.0f);
  extract_warnings(pe, group_span<WARNINGS_GROUP>(FeatureSpan(vec)));
  return vec;
}

}  // namespace

TEST(WarningList, HoldsTheExactTexts) {
  ASSERT_EQ(PEFILE_WARNINGS.size(), 87u);
  // FNV-1a 64 of the 87 texts joined by "\n", and the joined length,
  // computed with a few lines of Python from the text table of the
  // warning patterns. Any changed byte changes a feature's meaning.
  std::string joined;
  for (size_t i = 0; i < PEFILE_WARNINGS.size(); ++i) {
    if (i) joined += '\n';
    joined += PEFILE_WARNINGS[i];
  }
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : joined) h = (h ^ c) * 0x100000001b3ull;
  EXPECT_EQ(joined.size(), 4520u);
  EXPECT_EQ(h, 0xe96e2b62df6a827full);

  std::set<std::string> distinct(PEFILE_WARNINGS.begin(), PEFILE_WARNINGS.end());
  EXPECT_EQ(distinct.size(), 87u);
  for (size_t i = 0; i < PEFILE_WARNINGS.size(); ++i) {
    const std::string& w = PEFILE_WARNINGS[i];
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
  for (const auto& [entry, text] : parser_texts) {
    EXPECT_EQ(PEFILE_WARNINGS[entry], text);
    EXPECT_EQ(match_warning(text), entry) << text;
    all.push_back(text);
  }
  const std::vector<float> v = run_warnings(true, all);
  for (int i = 0; i < FLAGS; ++i) {
    bool expected = false;
    for (const auto& pt : parser_texts) expected = expected || pt.first == i;
    EXPECT_EQ(v[WARNINGS_OFFSET + i], expected ? 1.0f : 0.0f) << i;
  }
  EXPECT_EQ(v[COUNT_AT], 12.0f);
}

TEST(WarningFeatures, FirstMatchAndDistinctCount) {
  struct Case {
    const char* what;
    bool valid;
    std::vector<std::string> warnings;
    std::vector<int> flags;  // entries expected at 1.0; the count is their number
  };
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
    SCOPED_TRACE(c.what);
    const std::vector<float> v = run_warnings(c.valid, c.warnings);
    const std::set<int> expected(c.flags.begin(), c.flags.end());
    for (int i = 0; i < FLAGS; ++i) {
      EXPECT_EQ(v[WARNINGS_OFFSET + i], expected.count(i) ? 1.0f : 0.0f) << "entry " << i;
    }
    EXPECT_EQ(v[COUNT_AT], static_cast<float>(expected.size()));
    EXPECT_EQ(v[WARNINGS_OFFSET - 1], -7.0f);  // nothing written outside the group
    EXPECT_EQ(v[12], -7.0f);
  }
}

// Entry 12 lies behind entry 11: no text can ever set it.
TEST(WarningFeatures, EntryTwelveIsNeverSet) {
  for (const std::string& text : PEFILE_WARNINGS) {
    EXPECT_NE(match_warning(text), 12);
    EXPECT_NE(match_warning(text + " tail"), 12);
  }
  EXPECT_EQ(match_warning("Error parsing the Delay import directory at RVA..."), 11);
}

// Expected bins were computed independently with a short Python
// implementation of the published MurmurHash3_x86_32 (seed 0; checked
// against the known vectors "hello" -> 0x248bfa47 and "The quick brown fox
// jumps over the lazy dog" -> 0x2e4ff723): bin = |h as int32| mod n.
// Hashes used below ("-" marks a negative h):
//   kernel32.dll                         0x30884675   lib bin 117
//   user32.dll                           0xf16654e2 - lib bin  30
//   advapi32.dll                         0xed26cf9c - lib bin 100
//   ws2_32.dll                           0x950e27cd - lib bin  51
//   ab.dll                               0x7f7c1f3b   lib bin  59
//   "\xc4bc.dll"                         0x400d7bf5   lib bin 245
//   kernel32.dll:ExitProcess             0xc466a040 - import bin 960
//   kernel32.dll:GetProcAddress          0x397d127f   import bin 639
//   kernel32.dll:exitprocess             0x7d9e1daf   import bin 431
//   user32.dll:MessageBoxA               0x57cf9999   import bin 409
//   kernel32.dll:KERNEL32.dll:ordinal17  0xc8209d41 - import bin 703
//   ws2_32.dll:WS2_32.dll:ordinal23      0x4bb6931f   import bin 799
//   "\xc4bc.dll:f"                       0xece7ea8b - import bin 373
//   "ab.dll:f\x0a\xad\xe9\x35"           0x80000000 - import bin 0 (built by
//                                        inverting the hash's last block)
//   ExitProcess                          0x3fd8fd25   export bin 37
//   ordinal7                             0x3ee8c630   export bin 48
//   f4                                   negative     export bin 35
//   f145                                 positive     export bin 35
//   "U\x07o\x83"                         0x80000000 - export bin 0
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/features.h"
#include "group_check.h"
#include "pe_builder.h"

namespace {

constexpr int LIB_BINS_AT = 996;
constexpr int IMPORT_BINS_AT = 1252;
constexpr int IMPORTS_END = 2276;
constexpr int EXPORT_BINS_AT = 2277;
constexpr int EXPORTS_END = 2405;

PEParsed record_with_imports(std::vector<PEImportEntry> imports) {
  PEParsed pe;
  pe.valid = true;
  pe.imports = std::move(imports);
  return pe;
}

}  // namespace

TEST(ImportFeatures, HashedLibrariesAndImportStrings) {
  struct Case {
    const char* what;
    std::vector<PEImportEntry> imports;
    std::map<int, float> expected;  // over 994..2275
  };
  const std::vector<Case> cases = {
      {"one library, two names",
       {{"KERNEL32.dll", {"ExitProcess", "GetProcAddress"}}},
       {{994, 2.0f}, {995, 1.0f}, {LIB_BINS_AT + 117, 1.0f},
        {IMPORT_BINS_AT + 960, 1.0f}, {IMPORT_BINS_AT + 639, 1.0f}}},
      {"libraries differing only in case are one library",
       {{"KERNEL32.dll", {"ExitProcess"}}, {"kernel32.dll", {"ExitProcess"}}},
       {{994, 2.0f}, {995, 1.0f}, {LIB_BINS_AT + 117, 1.0f}, {IMPORT_BINS_AT + 960, 2.0f}}},
      {"library without names counts as a library only",
       {{"ADVAPI32.dll", {}}, {"USER32.dll", {"MessageBoxA"}}},
       {{994, 1.0f}, {995, 2.0f}, {LIB_BINS_AT + 100, 1.0f}, {LIB_BINS_AT + 30, 1.0f},
        {IMPORT_BINS_AT + 409, 1.0f}}},
      {"imported names keep their case",
       {{"kernel32.dll", {"exitprocess", "ExitProcess", "ExitProcess"}}},
       {{994, 3.0f}, {995, 1.0f}, {LIB_BINS_AT + 117, 1.0f}, {IMPORT_BINS_AT + 431, 1.0f},
        {IMPORT_BINS_AT + 960, 2.0f}}},
      {"ordinal import hashes the stored library name twice",
       {{"KERNEL32.dll", {"KERNEL32.dll:ordinal17"}}, {"WS2_32.dll", {"WS2_32.dll:ordinal23"}}},
       {{994, 2.0f}, {995, 2.0f}, {LIB_BINS_AT + 117, 1.0f}, {LIB_BINS_AT + 51, 1.0f},
        {IMPORT_BINS_AT + 703, 1.0f}, {IMPORT_BINS_AT + 799, 1.0f}}},
      {"only A-Z are lowercased; high bytes stay",
       {{"\xc4" "BC.DLL", {"f"}}},
       {{994, 1.0f}, {995, 1.0f}, {LIB_BINS_AT + 245, 1.0f}, {IMPORT_BINS_AT + 373, 1.0f}}},
      {"hash -2^31 lands in bin 0",
       {{"AB.dll", {std::string("f\x0a\xad\xe9\x35")}}},
       {{994, 1.0f}, {995, 1.0f}, {LIB_BINS_AT + 59, 1.0f}, {IMPORT_BINS_AT + 0, 1.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> v = sentinel_vector();
    extract_imports(record_with_imports(c.imports), group_span<IMPORTS_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
    expect_group(v, 994, IMPORTS_END, c.expected);
  }
}

TEST(ImportFeatures, InvalidOrEmptyGivesZeros) {
  PEParsed invalid = record_with_imports({{"KERNEL32.dll", {"ExitProcess"}}});
  invalid.valid = false;
  invalid.exports = {"f"};
  for (const PEParsed& pe : {invalid, record_with_imports({})}) {
    std::vector<float> v = sentinel_vector();
    extract_imports(pe, group_span<IMPORTS_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
    expect_group(v, 994, IMPORTS_END, {});
  }
  std::vector<float> v = sentinel_vector();
  extract_exports(invalid, group_span<EXPORTS_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
  expect_group(v, 2276, EXPORTS_END, {});
}

TEST(ExportFeatures, SignedBinsAndFlag) {
  struct Case {
    const char* what;
    std::vector<std::string> exports;
    std::map<int, float> expected;  // over 2276..2404
  };
  const std::vector<Case> cases = {
      {"no exports", {}, {}},
      {"one export", {"ExitProcess"}, {{2276, 128.0f}, {EXPORT_BINS_AT + 37, 1.0f}}},
      {"named and unnamed exports, case kept",
       {"ExitProcess", "ordinal7", "ExitProcess"},
       {{2276, 128.0f}, {EXPORT_BINS_AT + 37, 2.0f}, {EXPORT_BINS_AT + 48, 1.0f}}},
      {"opposite signs in one bin cancel", {"f4", "f145"}, {{2276, 128.0f}}},
      {"negative hash alone", {"f4", "f4"}, {{2276, 128.0f}, {EXPORT_BINS_AT + 35, -2.0f}}},
      {"hash -2^31 subtracts in bin 0",
       {std::string("U\x07o\x83")},
       {{2276, 128.0f}, {EXPORT_BINS_AT + 0, -1.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PEParsed pe;
    pe.valid = true;
    pe.exports = c.exports;
    std::vector<float> v = sentinel_vector();
    extract_exports(pe, group_span<EXPORTS_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
    expect_group(v, 2276, EXPORTS_END, c.expected);
  }
}

// The flag stays at the bin count whatever the number of exports.
TEST(ExportFeatures, FlagIsTheBinCount) {
  PEParsed pe;
  pe.valid = true;
  for (int i = 0; i < 700; ++i) pe.exports.push_back("fn" + std::to_string(i));
  std::vector<float> v = sentinel_vector();
  extract_exports(pe, group_span<EXPORTS_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
  EXPECT_EQ(v[2276], 128.0f);
  float sum_abs = 0.0f;
  for (int i = EXPORT_BINS_AT; i < EXPORTS_END; ++i) sum_abs += v[i] < 0 ? -v[i] : v[i];
  EXPECT_LE(sum_abs, 700.0f);
  EXPECT_EQ(v[EXPORTS_END], SENTINEL);
}

// End to end through the parser: ordinal thunks of both widths reach the
// import features as "<lib>:<LIB>:ordinal<n>".
TEST(ImportFeatures, OrdinalImportsThroughParser) {
  for (PeBuilder::Kind kind : {PeBuilder::PE32, PeBuilder::PE32PLUS}) {
    SCOPED_TRACE(kind == PeBuilder::PE32 ? "PE32" : "PE32+");
    PeBuilder b(kind);
    b.add_section({".idata", 0x1000, 0x1000, 0x400, 0x400, 0x40000040});
    b.add_imports(0x1000, {{"KERNEL32.dll",
                            {PeBuilder::Fn::ord(17), PeBuilder::Fn::name("ExitProcess")}},
                           {"WS2_32.dll", {PeBuilder::Fn::ord(23)}}});
    b.resize(0x800);
    const PEParsed pe = parse_pe(b.data(), b.size());
    ASSERT_TRUE(pe.valid);
    std::vector<float> v = sentinel_vector();
    extract_imports(pe, group_span<IMPORTS_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
    expect_group(v, 994, IMPORTS_END,
                 {{994, 3.0f}, {995, 2.0f}, {LIB_BINS_AT + 117, 1.0f}, {LIB_BINS_AT + 51, 1.0f},
                  {IMPORT_BINS_AT + 703, 1.0f}, {IMPORT_BINS_AT + 960, 1.0f},
                  {IMPORT_BINS_AT + 799, 1.0f}});
  }
}

// A DLL through the parser: a named export and two unnamed ordinals.
TEST(ExportFeatures, ExportsThroughParser) {
  PeBuilder b(PeBuilder::PE32);
  b.add_section({".edata", 0x1000, 0x1000, 0x400, 0x400, 0x40000040});
  b.add_exports(0x1000, {.base = 6, .num_functions = 3, .names = {"ExitProcess"},
                         .name_ordinals = {0}});
  b.resize(0x800);
  const PEParsed pe = parse_pe(b.data(), b.size());
  ASSERT_TRUE(pe.valid);
  ASSERT_EQ(pe.exports, (std::vector<std::string>{"ExitProcess", "ordinal7", "ordinal8"}));
  std::vector<float> v = sentinel_vector();
  extract_exports(pe, group_span<EXPORTS_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
  // ordinal8: computed as above (0xd25f8f56, negative, bin 42).
  expect_group(v, 2276, EXPORTS_END,
               {{2276, 128.0f}, {EXPORT_BINS_AT + 37, 1.0f}, {EXPORT_BINS_AT + 48, 1.0f},
                {EXPORT_BINS_AT + 42, -1.0f}});
}

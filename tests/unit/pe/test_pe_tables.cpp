// Rich header, import walk and export walk, including the limits that keep
// crafted tables from demanding unbounded time and memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pe/pe_internal.h"
#include "pe/pe_parser.h"
#include "pe_builder.h"

namespace {

using Fn = PeBuilder::Fn;
using Strings = std::vector<std::string>;

PEParsed parse(const PeBuilder& b) { return parse_pe(b.data(), b.size()); }

bool has_warning(const PEParsed& pe, const std::string& w) {
  return std::find(pe.warnings.begin(), pe.warnings.end(), w) != pe.warnings.end();
}

// ---- Rich header ----

TEST(RichHeader, DecodesEntriesBetweenDansAndRich) {
  PeBuilder b;
  b.add_rich(0x80, 0xA1B2C3D4, {0x00FF0001, 5, 0x01020304, 0});
  const PEParsed pe = parse(b);
  EXPECT_EQ(pe.rich_entries, (std::vector<uint32_t>{0x00FF0001, 5, 0x01020304, 0}));
  EXPECT_FALSE(has_warning(pe, "Rich Header is malformed..."));
}

TEST(RichHeader, SearchBounds) {
  struct Case {
    const char* what;
    uint64_t dans, rich;  // offsets; the entries fill the gap
    size_t entries;       // expected count, 0 when not found
  };
  // Headers at 0x480, past the searched first 1,024 bytes and the key.
  const std::vector<Case> cases = {
      {"Rich at 1016 is found", 0x80, 1016, (1016 - 0x80 - 16) / 4},
      {"Rich at 1020 is not", 0x80, 1020, 0},
      {"DanS at 124 is not searched", 124, 0x200, 0},
      {"DanS at 128 is", 128, 0x200, (0x200 - 128 - 16) / 4},
      {"DanS directly followed by Rich", 0x80, 0x90, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b(PeBuilder::PE32, 0x480, 0x800);
    std::vector<uint32_t> entries((c.rich - c.dans - 16) / 4, 0x11);
    ASSERT_EQ(b.add_rich(c.dans, 0x5EED, entries), c.rich);
    const PEParsed pe = parse(b);
    ASSERT_TRUE(pe.valid);
    EXPECT_EQ(pe.rich_entries.size(), c.entries);
    if (c.entries) {
      EXPECT_EQ(pe.rich_entries[0], 0x11u);
    }
    EXPECT_FALSE(has_warning(pe, "Rich Header is malformed..."));
  }
}

TEST(RichHeader, SmallImageBounds) {
  // A 500-byte PE32 whose optional header spans 88..312: DanS at 320 and the
  // Rich dword at 492 with its key in the last 4 bytes.
  struct Case {
    uint64_t rich;
    uint64_t size;
    uint32_t key;
    bool found;
  };
  const Case cases[] = {{492, 500, 0x77, true},
                        {493, 500, 0x77, false},
                        {494, 500, 0x77, false},
                        {492, 496, 0x77, false},
                        // Key cut by the image end: a key of 0 would decode.
                        {496, 502, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rich);
    PeBuilder b(PeBuilder::PE32, 0x40, 320);
    b.number_of_rva_and_sizes(0);
    b.poke32(320, 0x536E6144u ^ c.key);
    for (uint64_t m = 336; m + 4 <= c.rich; m += 4) b.poke32(m, c.key ^ 0x42);
    b.rich_sig(c.rich, c.key);
    b.resize(c.size);
    const PEParsed pe = parse(b);
    ASSERT_TRUE(pe.valid);
    if (c.found) {
      ASSERT_EQ(pe.rich_entries.size(), (c.rich - 336) / 4);
      EXPECT_EQ(pe.rich_entries.back(), 0x42u);
    } else {
      EXPECT_TRUE(pe.rich_entries.empty());
    }
  }
}

TEST(RichHeader, OnlyTheFirstRichAndDansCount) {
  PeBuilder b;
  // First Rich at 0xA0 with key 1; a second header after it is ignored.
  b.add_rich(0x80, 1, {7, 8, 9, 10});
  b.add_rich(0xB0, 2, {3, 4});
  // A second DanS (under key 1) after the first does not restart the entries.
  b.poke32(0x94, 0x536E6144u ^ 1);
  const PEParsed pe = parse(b);
  EXPECT_EQ(pe.rich_entries, (std::vector<uint32_t>{7, 0x536E6144u, 9, 10}));
}

TEST(RichHeader, AllZeroEntriesAreMalformed) {
  PeBuilder b;
  b.add_rich(0x80, 0xCAFE, {0, 0});
  const PEParsed pe = parse(b);
  EXPECT_EQ(pe.rich_entries, (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(has_warning(pe, "Rich Header is malformed..."));
  PeBuilder none;
  none.rich_sig(0x90, 0xCAFE);  // no DanS at all
  EXPECT_TRUE(parse(none).rich_entries.empty());
}

// ---- import walk ----

// One data section mapping RVAs 0x1000.. to file offsets 0x400.. (0x40000
// bytes of room for crafted tables).
PeBuilder with_data_section(PeBuilder::Kind kind = PeBuilder::PE32, uint32_t room = 0x40000) {
  PeBuilder b(kind);
  b.add_section({".data", room, 0x1000, room, 0x400, 0xC0000040});
  b.resize(0x400 + uint64_t(room));
  return b;
}

TEST(ImportWalk, NamesAndOrdinalsBothWidths) {
  for (const PeBuilder::Kind kind : {PeBuilder::PE32, PeBuilder::PE32PLUS}) {
    PeBuilder b = with_data_section(kind);
    b.add_imports(0x1000, {{"KERNEL32.dll", {Fn::name("ExitProcess", 7), Fn::ord(23)}},
                           {"WS2_32.dll", {Fn::ord(0), Fn::ord(65535), Fn::name("send")}},
                           {"user32.DLL", {Fn::name("MessageBoxA")}, false}});
    const PEParsed pe = parse(b);
    ASSERT_EQ(pe.imports.size(), 3u);
    EXPECT_EQ(pe.imports[0].dll, "KERNEL32.dll");
    EXPECT_EQ(pe.imports[0].functions, (Strings{"ExitProcess", "KERNEL32.dll:ordinal23"}));
    EXPECT_EQ(pe.imports[1].functions,
              (Strings{"WS2_32.dll:ordinal0", "WS2_32.dll:ordinal65535", "send"}));
    EXPECT_EQ(pe.imports[2].dll, "user32.DLL");  // FirstThunk walked, case kept
    EXPECT_EQ(pe.imports[2].functions, (Strings{"MessageBoxA"}));
  }
}

TEST(ImportWalk, ThunkBitsByWidth) {
  struct Case {
    PeBuilder::Kind kind;
    uint64_t thunk;
    Strings want;
  };
  const std::vector<Case> cases = {
      {PeBuilder::PE32PLUS, 0x8000000000000017ull, {"A.dll:ordinal23"}},
      {PeBuilder::PE32PLUS, 0x8000000012340017ull, {"A.dll:ordinal23"}},
      {PeBuilder::PE32PLUS, 0x0000000100002000ull, {"Named"}},  // bits 32-62 ignored
      {PeBuilder::PE32PLUS, 0x0000000080002000ull, {"Named"}},  // bit 31 of low half ignored
      {PeBuilder::PE32, 0x80010017ull, {"A.dll:ordinal23"}},
      {PeBuilder::PE32, 0x00002000ull, {"Named"}},
      {PeBuilder::PE32, 0x00009000ull, {}},  // hint/name RVA maps nowhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thunk);
    PeBuilder b = with_data_section(c.kind, 0x2000);
    b.hint_name(0x2000, 1, "Named");
    b.add_imports(0x1000, {{"A.dll", {Fn::raw(c.thunk), Fn::ord(1)}}});
    const PEParsed pe = parse(b);
    ASSERT_EQ(pe.imports.size(), 1u);
    Strings want = c.want;
    want.push_back("A.dll:ordinal1");  // the walk goes on after each thunk
    EXPECT_EQ(pe.imports[0].functions, want);
  }
}

TEST(ImportWalk, DescriptorsPassedOverOrEnding) {
  PeBuilder b = with_data_section();
  const uint32_t d = 0x1000;
  b.poke_str(b.rva_off(0x2000), "lib.dll");
  b.thunks(0x2100, {0x80000001, 0});
  b.thunks(0x2200, {0});
  b.import_descriptor(d + 0, 0, 0, 0x2100);            // Name 0, FirstThunk set: passed over
  b.import_descriptor(d + 20, 0x2100, 0x9000000, 0);   // Name unmapped
  b.import_descriptor(d + 40, 0x2100, 0x3000, 0);      // Name maps to an empty string
  b.import_descriptor(d + 60, 0, 0x2000, 0);           // no thunk array: but Name != 0
  b.import_descriptor(d + 80, 0x9000000, 0x2000, 0);   // thunk array unmapped
  b.import_descriptor(d + 100, 0x2200, 0x2000, 0);     // thunk array holds only 0
  b.import_descriptor(d + 120, 0, 0x2000, 0x2100);     // FirstThunk walked
  b.import_descriptor(d + 140, 0x2100, 0, 0);          // Name 0 and FirstThunk 0: end
  b.import_descriptor(d + 160, 0x2100, 0x2000, 0);     // never reached
  b.data_dir(1, d, 1);
  const PEParsed pe = parse(b);
  ASSERT_EQ(pe.imports.size(), 2u);
  EXPECT_EQ(pe.imports[0].dll, "lib.dll");
  EXPECT_TRUE(pe.imports[0].functions.empty());
  EXPECT_EQ(pe.imports[1].functions, Strings{"lib.dll:ordinal1"});
}

TEST(ImportWalk, DirectoryGates) {
  struct Case {
    uint32_t nrva, va, size;
    bool walked;
  };
  const Case cases[] = {{16, 0x1000, 40, true}, {2, 0x1000, 40, true}, {1, 0x1000, 40, false},
                        {16, 0, 40, false},      {16, 0x1000, 0, false}, {16, 0x900000, 40, false}};
  for (const Case& c : cases) {
    PeBuilder b = with_data_section();
    b.add_imports(0x1000, {{"a.dll", {Fn::ord(1)}}});
    b.data_dir(1, c.va, c.size).number_of_rva_and_sizes(c.nrva);
    EXPECT_EQ(parse(b).imports.size(), c.walked ? 1u : 0u) << c.nrva << " " << c.va << " " << c.size;
  }
  // The first descriptor must lie wholly inside the image.
  PeBuilder b = with_data_section();
  b.add_imports(0x1000, {{"a.dll", {Fn::ord(1)}}});
  b.data_dir(1, 0x1000 + 0x40000 - 19, 20);
  EXPECT_TRUE(parse(b).imports.empty());
}

TEST(ImportWalk, NameCuts) {
  PeBuilder b = with_data_section();
  const std::string dll(300, 'D'), fn(12000, 'f');
  b.add_imports(0x1000, {{dll, {Fn::name(fn), Fn::ord(9)}}});
  const PEParsed pe = parse(b);
  ASSERT_EQ(pe.imports.size(), 1u);
  EXPECT_EQ(pe.imports[0].dll, dll.substr(0, 256));
  EXPECT_EQ(pe.imports[0].functions, (Strings{fn.substr(0, 10000), dll.substr(0, 256) + ":ordinal9"}));
}

TEST(ImportWalk, NameAtTheImageEnd) {
  // A hint/name entry whose name would start at the image end adds nothing;
  // a name cut by the image end keeps the bytes up to it.
  PeBuilder b = with_data_section(PeBuilder::PE32, 0x1000);
  b.add_imports(0x1000, {{"a.dll", {Fn::raw(0x1FFE), Fn::raw(0x1FFB)}}});
  b.poke_bytes(b.rva_off(0x1FFD), {'x', 'y', 'z'});
  const PEParsed pe = parse(b);
  ASSERT_EQ(pe.imports.size(), 1u);
  EXPECT_EQ(pe.imports[0].functions, Strings{"xyz"});
}

TEST(ImportWalk, DescriptorAndThunkLimits) {
  // 10,001 descriptors, all naming one library whose thunk array holds
  // 10,001 ordinals: 10,000 of each are read.
  PeBuilder b = with_data_section(PeBuilder::PE32, 0x60000);
  const uint32_t names = 0x1000 + 20 * 10001, thunks = names + 16;
  b.poke_str(b.rva_off(names), "x");
  std::vector<uint64_t> t(10001);
  for (size_t i = 0; i < t.size(); ++i) t[i] = 0x80000000u | static_cast<uint32_t>(i);
  b.thunks(thunks, t);
  for (uint32_t k = 0; k < 10001; ++k) b.import_descriptor(0x1000 + 20 * k, thunks, names, 0);
  b.data_dir(1, 0x1000, 20);
  const PEParsed pe = parse(b);
  // The thunk budget (1,000,000) ends the walk after 100 full libraries.
  static_assert(kImportThunkBudget == 100 * 10000);
  ASSERT_EQ(pe.imports.size(), 100u);
  for (const PEImportEntry& e : pe.imports) {
    ASSERT_EQ(e.functions.size(), 10000u);
    EXPECT_EQ(e.functions.back(), "x:ordinal9999");
  }
}

TEST(ImportWalk, DescriptorLimitWithShortArrays) {
  PeBuilder b = with_data_section(PeBuilder::PE32, 0x40000);
  const uint32_t names = 0x1000 + 20 * 10001, thunks = names + 16;
  b.poke_str(b.rva_off(names), "x");
  b.thunks(thunks, {0x80000005, 0});
  for (uint32_t k = 0; k < 10001; ++k) b.import_descriptor(0x1000 + 20 * k, thunks, names, 0);
  b.data_dir(1, 0x1000, 20);
  EXPECT_EQ(parse(b).imports.size(), 10000u);
}

TEST(ImportWalk, OrdinaryLargeTableIsKeptWhole) {
  // 40 libraries x 1,500 distinct names: 60,000 imports, all kept exactly.
  PeBuilder b = with_data_section(PeBuilder::PE32PLUS, 0x200000);
  std::vector<PeBuilder::ImportDll> dlls;
  for (int d = 0; d < 40; ++d) {
    PeBuilder::ImportDll dll{"lib" + std::to_string(d) + ".dll", {}};
    for (int f = 0; f < 1500; ++f) dll.functions.push_back(Fn::name("Func_" + std::to_string(d * 1500 + f)));
    dlls.push_back(dll);
  }
  b.add_imports(0x1000, dlls);
  const PEParsed pe = parse(b);
  ASSERT_EQ(pe.imports.size(), 40u);
  for (int d = 0; d < 40; ++d) {
    ASSERT_EQ(pe.imports[d].functions.size(), 1500u);
    EXPECT_EQ(pe.imports[d].functions[1499], "Func_" + std::to_string(d * 1500 + 1499));
  }
}

// Charge of one kept function string, as the walk counts it.
uint64_t import_charge(const std::string& dll, const std::string& fn) {
  return dll.size() + 1 + fn.size() + kStringOverhead;
}

TEST(ImportWalkBounds, TenThousandDescriptorsSharingLongNames) {
  // 10,000 descriptors -> one 10,000-entry thunk array -> one 10,000-byte
  // name: 10^8 strings of 10,000 bytes if nothing bounded the walk.
  PeBuilder b = with_data_section(PeBuilder::PE32, 0x50000);
  const uint32_t dll = 0x1000 + 20 * 10000 + 20, hint = dll + 16, thunks = 0x38000;
  b.poke_str(b.rva_off(dll), "big.dll");
  const std::string name(10000, 'N');
  b.hint_name(hint, 0, name + "tail");  // cut at 10,000 by the walk
  b.thunks(thunks, std::vector<uint64_t>(10000, hint));
  for (uint32_t k = 0; k < 10000; ++k) b.import_descriptor(0x1000 + 20 * k, thunks, dll, 0);
  b.data_dir(1, 0x1000, 20);
  const PEParsed pe = parse(b);
  uint64_t kept = 0;
  for (const PEImportEntry& e : pe.imports) {
    EXPECT_EQ(e.dll, "big.dll");
    for (const std::string& f : e.functions) ASSERT_EQ(f, name);
    kept += e.functions.size();
  }
  EXPECT_EQ(kept, kImportBytesBudget / import_charge("big.dll", name));
  EXPECT_EQ(pe.imports.size(), kept / 10000 + 1);  // the last library keeps what it got
}

TEST(ImportWalkBounds, ShortNamesStopAtTheThunkBudget) {
  PeBuilder b = with_data_section(PeBuilder::PE32PLUS, 0x50000);
  const uint32_t dll = 0x1000 + 20 * 10000 + 20, hint = dll + 16, thunks = 0x38000;
  b.poke_str(b.rva_off(dll), "k.dll");
  b.hint_name(hint, 0, "f");
  b.thunks(thunks, std::vector<uint64_t>(10000, hint));
  for (uint32_t k = 0; k < 10000; ++k) b.import_descriptor(0x1000 + 20 * k, thunks, dll, 0);
  b.data_dir(1, 0x1000, 20);
  const PEParsed pe = parse(b);
  uint64_t kept = 0;
  for (const PEImportEntry& e : pe.imports) kept += e.functions.size();
  EXPECT_EQ(kept, kImportThunkBudget);
  EXPECT_EQ(pe.imports.size(), kImportThunkBudget / 10000);
}

TEST(ImportWalkBounds, ManySectionsAndManyThunks) {
  // 20,000 sections none of which holds the names: each lookup would walk
  // the whole table; the walk must still finish quickly and find nothing.
  // The data lies past the 800,000-byte section table.
  PeBuilder b;
  b.add_section({".data", 0x50000, 0x1000, 0x50000, 0x100000, 0xC0000040});
  b.resize(0x150000);
  for (uint32_t i = 1; i < 20000; ++i)
    b.write_section_header(i, {"s", 0x10, 0x60000000u + 0x100 * i, 0, 0x400, 0});
  b.number_of_sections(20000);
  const uint32_t dll = 0x1000 + 20 * 100 + 20, thunks = 0x10000;
  b.poke_str(b.rva_off(dll), "z.dll");
  b.thunks(thunks, std::vector<uint64_t>(10000, 0x7FFF0000));
  for (uint32_t k = 0; k < 100; ++k) b.import_descriptor(0x1000 + 20 * k, thunks, dll, 0);
  b.data_dir(1, 0x1000, 20);
  const PEParsed pe = parse(b);
  ASSERT_EQ(pe.sections.size(), 20000u);
  ASSERT_EQ(pe.imports.size(), 100u);
  for (const PEImportEntry& e : pe.imports) EXPECT_TRUE(e.functions.empty());
}

// ---- export walk ----

Strings exports_of(PeBuilder::Kind kind, const PeBuilder::Exports& e) {
  PeBuilder b = with_data_section(kind, 0x100000);
  b.add_exports(0x1000, e);
  return parse(b).exports;
}

TEST(ExportWalk, NamesThenUnnamedOrdinals) {
  struct Case {
    const char* what;
    PeBuilder::Exports e;
    Strings want;
  };
  std::vector<Case> cases = {
      {"named then unnamed", {.base = 1, .num_functions = 3, .names = {"only"}, .name_ordinals = {1}},
       {"only", "ordinal1", "ordinal3"}},
      {"no names", {.base = 5, .num_functions = 2}, {"ordinal5", "ordinal6"}},
      {"Base wraps", {.base = 0xFFFFFFFF, .num_functions = 2}, {"ordinal4294967295", "ordinal0"}},
      {"all named", {.base = 1, .num_functions = 2, .names = {"b", "a"}, .name_ordinals = {1, 0}},
       {"b", "a"}},
      {"more names than functions",
       {.base = 1, .num_functions = 1, .names = {"x", "y"}, .name_ordinals = {0, 0}}, {"x", "y"}},
      {"empty names skipped, order and duplicates kept",
       {.base = 1, .num_functions = 0, .names = {"z", "", "z", "a"}}, {"z", "z", "a"}},
      {"name-ordinal entries beyond NumberOfFunctions",
       {.base = 0, .num_functions = 3, .names = {"n"}, .name_ordinals = {7}},
       {"n", "ordinal0", "ordinal1", "ordinal2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exports_of(PeBuilder::PE32, c.e), c.want);
  }
}

TEST(ExportWalk, LimitsOnCounts) {
  // NumberOfFunctions 100,000: no unnamed ordinals, names still read.
  PeBuilder::Exports e{.base = 1, .num_functions = 100000, .names = {"kept"}, .name_ordinals = {0}};
  EXPECT_EQ(exports_of(PeBuilder::PE32, e), Strings{"kept"});
  e.num_functions = 99999;
  // 1 name + 99,997 ordinals (indexes 0 and 65,536 both count as named).
  EXPECT_EQ(exports_of(PeBuilder::PE32, e).size(), 99998u);
  // NumberOfNames 100,000: the names are skipped, and F <= M gives no ordinals.
  PeBuilder::Exports m{.base = 1, .num_functions = 5, .names = {"a"}, .name_ordinals = {0},
                       .override_num_names = true, .num_names = 100000};
  EXPECT_TRUE(exports_of(PeBuilder::PE32, m).empty());
}

TEST(ExportWalk, NameOrdinalsMatchModulo65536) {
  PeBuilder::Exports e{.base = 0, .num_functions = 70000, .names = {"zero"}, .name_ordinals = {0}};
  const Strings got = exports_of(PeBuilder::PE32PLUS, e);
  ASSERT_EQ(got.size(), 1u + 70000u - 2u);
  EXPECT_EQ(got[0], "zero");
  EXPECT_EQ(got[1], "ordinal1");
  EXPECT_EQ(std::count(got.begin(), got.end(), "ordinal65536"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ordinal0"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ordinal65537"), 1);
  EXPECT_EQ(got.back(), "ordinal69999");
}

TEST(ExportWalk, UnmappedArrays) {
  PeBuilder b = with_data_section();
  b.poke_str(b.rva_off(0x3000), "name");
  b.poke32(b.rva_off(0x2000), 0x3000);
  b.poke32(b.rva_off(0x2004), 0x900000);  // name RVA maps nowhere
  b.poke32(b.rva_off(0x2008), 0x3000);
  // AddressOfNameOrdinals unmapped: no index counts as named.
  b.export_directory(0x1000, 10, 3, 3, 0, 0x2000, 0x900000);
  b.data_dir(0, 0x1000, 40);
  EXPECT_EQ(parse(b).exports, (Strings{"name", "name"}));
  b.export_directory(0x1000, 10, 4, 3, 0, 0x900000, 0x900000);
  EXPECT_EQ(parse(b).exports, (Strings{"ordinal10", "ordinal11", "ordinal12", "ordinal13"}));
  // The directory must lie wholly inside the image.
  b.data_dir(0, 0x1000 + 0x40000 - 39, 40);
  EXPECT_TRUE(parse(b).exports.empty());
}

TEST(ExportWalk, ArraysCutByTheImageEnd) {
  // The image ends at RVA 0x2000.
  PeBuilder b = with_data_section(PeBuilder::PE32, 0x1000);
  b.poke_str(b.rva_off(0x1100), "n");
  b.poke32(b.rva_off(0x1FF8), 0x1100);
  b.poke32(b.rva_off(0x1FFC), 0x1100);
  b.export_directory(0x1000, 0, 0, 3, 0, 0x1FF8, 0);
  b.data_dir(0, 0x1000, 40);
  EXPECT_EQ(parse(b).exports, (Strings{"n", "n"}));
  // Only the first name-ordinal entry lies inside the image.
  b.poke16(b.rva_off(0x1FFE), 1);
  b.export_directory(0x1000, 0, 4, 3, 0, 0x900000, 0x1FFE);
  EXPECT_EQ(parse(b).exports, (Strings{"ordinal0", "ordinal2", "ordinal3"}));
}

TEST(ExportWalk, DirectoryGates) {
  for (uint32_t nrva : {0u, 1u, 16u}) {
    PeBuilder b = with_data_section();
    b.add_exports(0x1000, {.base = 1, .num_functions = 1});
    b.add_imports(0x2000, {{"a.dll", {Fn::ord(1)}}});
    b.number_of_rva_and_sizes(nrva);
    const PEParsed pe = parse(b);
    EXPECT_EQ(pe.exports.size(), nrva >= 1 ? 1u : 0u) << nrva;
    EXPECT_EQ(pe.imports.size(), nrva >= 2 ? 1u : 0u) << nrva;
  }
}

TEST(ExportWalk, OrdinaryLargeTableIsKeptWhole) {
  PeBuilder::Exports e{.base = 1, .num_functions = 20000};
  for (int i = 0; i < 20000; ++i) {
    e.names.push_back("Export_Function_Name_" + std::to_string(i));
    e.name_ordinals.push_back(static_cast<uint16_t>(i));
  }
  const Strings got = exports_of(PeBuilder::PE32, e);
  EXPECT_EQ(got, e.names);
}

TEST(ExportWalkBounds, ManyLongNames) {
  // 99,999 name RVAs, all at one 10,000-byte name (plus more that is cut).
  PeBuilder b = with_data_section(PeBuilder::PE32, 0x70000);
  const std::string name(10000, 'E');
  b.poke_str(b.rva_off(0x70000 - 12000 + 0x1000), name + "more");
  for (uint64_t i = 0; i < 99999; ++i) b.poke32(b.rva_off(0x2000) + 4 * i, 0x70000 - 12000 + 0x1000);
  b.export_directory(0x1000, 1, 99999, 99999, 0, 0x2000, 0);
  b.data_dir(0, 0x1000, 40);
  const PEParsed pe = parse(b);
  ASSERT_FALSE(pe.exports.empty());
  for (const std::string& s : pe.exports) ASSERT_EQ(s, name);
  EXPECT_EQ(pe.exports.size(), kExportBytesBudget / (name.size() + kStringOverhead));
}

}  // namespace

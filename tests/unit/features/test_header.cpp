/*
 * Tests the header step, which fills indices 696 to 769 from a parsed record. It covers the
 * file-header words, optional-header sizes and versions converted to float, machine and subsystem
 * codes, image and DLL characteristic bits, and words of the DOS header. Records are either built
 * by hand, with put16 and put32 writing little-endian bytes into the header arrays, or produced by
 * parse_pe from PeBuilder images. run pre-fills the vector with a sentinel, so every test also
 * checks that nothing outside the group is written. set_flags further requires every flag slot to
 * hold exactly 0 or 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/features.h"
#include "features/name_lists.h"
#include "pe/pe_names.h"
#include "pe/pe_parser.h"
#include "pe_builder.h"

namespace {

// Fill value for slots the step must leave alone; the out-of-group check compares against it
// exactly.
constexpr float kSentinel = -7.5f;

// Low byte first, so put16(p, 0x5A4D) stores 0x4D and then 0x5A.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// The same little-endian order over four bytes: byte i takes bits 8i to 8i+7.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A valid record with the MZ magic and e_lfanew 0x80; the rest is zero.
PEParsed valid_record() {
  PEParsed pe;
  pe.valid = true;
  put16(&pe.dos_header[0], 0x5A4D);
  // Offset 60 is the word that feature 769 reads; DosWords overwrites it to check that the read is
  // signed.
  put32(&pe.dos_header[60], 0x80);
  return pe;
}

// Runs the step on a vector pre-filled with a sentinel, checks that nothing
// outside the group was written, and returns the whole vector.
std::vector<float> run(const PEParsed& pe) {
  std::vector<float> vec(FEATURE_COUNT, kSentinel);
  // extract_header is handed only HEADER_GROUP's part of the full vector.
  extract_header(pe, group_span<HEADER_GROUP>(FeatureSpan(vec.data(), FEATURE_COUNT)));
  for (size_t i = 0; i < FEATURE_COUNT; ++i) {
    // 696 to 769 is the header group; every other index must still hold the sentinel afterwards.
    if (i < 696 || i > 769) {
      EXPECT_EQ(vec[i], kSentinel) << "index " << i << " written";
    }
  }
  return vec;
}

// Collects the indices in [first, last] that hold 1.0, and fails on any slot that is neither 0 nor
// 1, so flag features must be exact booleans.
std::set<int> set_flags(const std::vector<float>& vec, int first, int last) {
  std::set<int> s;
  for (int i = first; i <= last; ++i) {
    EXPECT_TRUE(vec[i] == 0.0f || vec[i] == 1.0f) << i;
    if (vec[i] == 1.0f) s.insert(i);
  }
  return s;
}

}  // namespace

// The record carries a machine word and SizeOfCode, yet invalid must still give zeros, so valid
// has to be checked before any field is read.
TEST(HeaderFeatures, InvalidRecordGivesZeros) {
  PEParsed pe = valid_record();
  pe.valid = false;
  put16(&pe.file_header[0], 0x8664);
  pe.SizeOfCode = 1234;
  const std::vector<float> vec = run(pe);
  // The expected value is zero, not the sentinel: even an invalid record makes the step write its
  // whole group.
  for (int i = 696; i <= 769; ++i) EXPECT_EQ(vec[i], 0.0f) << i;
}

// Each field gets a value that shows both which index it reaches and how it rounds to float; past
// 2^24 low bits are lost under round-to-nearest-even.
TEST(HeaderFeatures, FieldsAndConversions) {
  PEParsed pe = valid_record();
  uint8_t* fh = pe.file_header.data();
  put16(fh + 2, 7);                // NumberOfSections
  put32(fh + 4, 0xFFFFFFFFu);      // TimeDateStamp: rounds up to 2^32
  put32(fh + 8, 16777217u);        // PointerToSymbolTable: ties to even -> 2^24
  put32(fh + 12, 16777219u);       // NumberOfSymbols: ties to even -> 2^24 + 4
  put16(fh + 16, 240);             // SizeOfOptionalHeader
  pe.MajorImageVersion = 65535;
  pe.MinorImageVersion = 2;
  pe.MajorLinkerVersion = 255;
  pe.MinorLinkerVersion = 3;
  pe.MajorOperatingSystemVersion = 6;
  pe.MinorOperatingSystemVersion = 1;
  pe.MajorSubsystemVersion = 5;
  pe.MinorSubsystemVersion = 2;
  pe.SizeOfCode = 0x1000;
  pe.SizeOfHeaders = 0x400;
  pe.SizeOfImage = 0x12345;
  pe.SizeOfInitializedData = 0x2000;
  pe.SizeOfUninitializedData = 0x3000;
  pe.SizeOfStackReserve = 0x100000;
  pe.SizeOfStackCommit = 0xFFFFFFFFFFFFFFFFull;  // -> 2^64
  pe.SizeOfHeapReserve = 0x100000001ull;         // -> 2^32
  // 2^63 + 2^39 + 1: one direct rounding gives 2^63 + 2^40; going through a
  // double first lands on the tie 2^63 + 2^39 and then gives 2^63.
  pe.SizeOfHeapCommit = 0x8000008000000001ull;
  pe.AddressOfEntryPoint = 0x1010;
  pe.BaseOfCode = 0x1000;
  pe.ImageBase = 5368709120ull;
  pe.SectionAlignment = 0x1000;
  pe.CheckSum = 0xDEADBEEF;
  pe.NumberOfRvaAndSizes = 0xFFFFFFF0u;  // as stored, not capped at 16
  pe.FileAlignment = 0x200;              // not a feature
  pe.Magic = 0x20B;                      // not a feature

  const std::vector<float> v = run(pe);
  // The indices do not follow the header's order: NumberOfSymbols (offset 12) lands at 698,
  // PointerToSymbolTable (offset 8) at 700, and 701 and 702 are left to MachineAndSubsystemCodes.
  // At 719 the test expects 2^63 + 2^40, the single-rounding result, so the conversion must not
  // pass through double.
  const std::vector<std::pair<int, float>> expect = {
      {696, 4294967296.0f},
      {697, 7.0f},
      {698, 16777220.0f},
      {699, 240.0f},
      {700, 16777216.0f},
      {703, 65535.0f},
      {704, 2.0f},
      {705, 255.0f},
      {706, 3.0f},
      {707, 6.0f},
      {708, 1.0f},
      {709, 5.0f},
      {710, 2.0f},
      {711, 4096.0f},
      {712, 1024.0f},
      {713, 74565.0f},
      {714, 8192.0f},
      {715, 12288.0f},
      {716, 1048576.0f},
      {717, 18446744073709551616.0f},
      {718, 4294967296.0f},
      {719, 9223373136366403584.0f},
      {720, 4112.0f},
      {721, 4096.0f},
      {722, 5368709120.0f},
      {723, 4096.0f},
      {724, 3735928576.0f},  // 0xDEADBEEF rounded to 24 bits
      {725, 4294967296.0f},
  };
  // EXPECT_EQ on floats compares exactly, so each rounding has to match to the last bit.
  for (const auto& [idx, val] : expect) EXPECT_EQ(v[idx], val) << "index " << idx;
}

// The machine and subsystem values that the format defines, with the code
// each gets: its position in the feature's name list (code 21, AXP64, shares
// its value with ALPHA64 and is never given). Every other value is code 0.
constexpr struct {
  uint16_t value;
  int code;
} kMachineCodes[] = {
    {0x0000, 0},  {0x014C, 1},  {0x0162, 2},  {0x0166, 3},  {0x0168, 4},  {0x0169, 5},
    {0x0184, 6},  {0x01A2, 7},  {0x01A3, 8},  {0x01A4, 9},  {0x01A6, 10}, {0x01A8, 11},
    {0x01C0, 12}, {0x01C2, 13}, {0x01C4, 14}, {0x01D3, 15}, {0x01F0, 16}, {0x01F1, 17},
    {0x0200, 18}, {0x0266, 19}, {0x0284, 20}, {0x0366, 22}, {0x0466, 23}, {0x0520, 24},
    {0x0CEF, 25}, {0x0EBC, 26}, {0x5032, 27}, {0x5064, 28}, {0x5128, 29}, {0x6232, 30},
    {0x6264, 31}, {0x8664, 32}, {0x9041, 33}, {0xAA64, 34}, {0xC0EE, 35},
};
// Subsystem values 4, 6 and 15 are not listed, so like any other unlisted value they take code 0;
// codes follow table order, not the value.
constexpr struct {
  uint16_t value;
  int code;
} kSubsystemCodes[] = {
    {0, 0},  {1, 1},  {2, 2},   {3, 3},   {5, 4},   {7, 5},   {8, 6},
    {9, 7},  {10, 8}, {11, 9},  {12, 10}, {13, 11}, {14, 12}, {16, 13},
};

// Every header value against the tables above.
TEST(HeaderFeatures, MachineAndSubsystemCodes) {
  // The list sizes pin the code ranges: 36 machine names for codes 0 to 35, counting the unused
  // AXP64 slot, and 14 subsystem names.
  ASSERT_EQ(MACHINE_TYPES.size(), 36u);
  ASSERT_EQ(SUBSYSTEM_TYPES.size(), 14u);
  std::map<uint32_t, int> machine, subsystem;
  for (const auto& c : kMachineCodes) machine[c.value] = c.code;
  for (const auto& c : kSubsystemCodes) subsystem[c.value] = c.code;
  // All 65536 values are tried, each written into both the machine word (file-header offset 0) and
  // Subsystem, so one loop checks both lookups and the fall-back to 0.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    PEParsed pe = valid_record();
    put16(&pe.file_header[0], static_cast<uint16_t>(v));
    pe.Subsystem = static_cast<uint16_t>(v);
    // Built without run, so no out-of-group scan happens here; only 701 and 702 are read.
    std::vector<float> vec(FEATURE_COUNT, 0.0f);
    extract_header(pe, group_span<HEADER_GROUP>(FeatureSpan(vec.data(), FEATURE_COUNT)));
    const auto m = machine.find(v);
    const auto s = subsystem.find(v);
    // ASSERT stops at the first mismatch instead of reporting up to 65536 failures; the value is
    // printed in hex.
    ASSERT_EQ(vec[701], static_cast<float>(m == machine.end() ? 0 : m->second)) << std::hex << v;
    ASSERT_EQ(vec[702], static_cast<float>(s == subsystem.end() ? 0 : s->second)) << v;
  }
}

// Image bit b maps to slot 726 + b for b in 0 to 15, and DLL bit b to 742 + (b - 5) for b in 5 to
// 15. For example, 0x2022 has bits 1, 5 and 13, giving 727, 731 and 739.
TEST(HeaderFeatures, CharacteristicFlags) {
  const struct {
    uint16_t word;
    std::set<int> set;
  } image[] = {
      {0x0102, {727, 734}},
      {0x2022, {727, 731, 739}},
      {0x8001, {726, 741}},
      {0x0000, {}},
  };
  for (const auto& c : image) {
    PEParsed pe = valid_record();
    // Offset 18 of the file header is the characteristics word, so the image flags are read from
    // these raw bytes.
    put16(&pe.file_header[18], c.word);
    pe.DllCharacteristics = 0xFFFF;  // must not leak into the image flags
    const std::vector<float> v = run(pe);
    EXPECT_EQ(set_flags(v, 726, 741), c.set) << std::hex << c.word;
  }
  {
    PEParsed pe = valid_record();
    put16(&pe.file_header[18], 0xFFFF);
    const std::vector<float> v = run(pe);
    // With all 16 image bits set, every slot from 726 to 741 is 1, and the DLL slots stay clear
    // because DllCharacteristics is still zero.
    EXPECT_EQ(set_flags(v, 726, 741).size(), 16u);
    EXPECT_TRUE(set_flags(v, 742, 752).empty());
  }
  const struct {
    uint16_t word;
    std::set<int> set;
  } dll[] = {
      {0x8160, {742, 743, 745, 752}},
      {0x001F, {}},  // bits 0-4 are not features
      {0xFFFF, {742, 743, 744, 745, 746, 747, 748, 749, 750, 751, 752}},
  };
  for (const auto& c : dll) {
    PEParsed pe = valid_record();
    pe.DllCharacteristics = c.word;
    const std::vector<float> v = run(pe);
    EXPECT_EQ(set_flags(v, 742, 752), c.set) << std::hex << c.word;
    // The converse check: DLL bits must not reach the image flags.
    EXPECT_TRUE(set_flags(v, 726, 741).empty());
  }
}

// The characteristic flags with the names and bits the format gives them
// (less the IMAGE_FILE_ and IMAGE_DLLCHARACTERISTICS_ prefixes).
constexpr std::pair<uint16_t, const char*> kImageFlags[] = {
    {0x0001, "RELOCS_STRIPPED"},         {0x0002, "EXECUTABLE_IMAGE"},
    {0x0004, "LINE_NUMS_STRIPPED"},      {0x0008, "LOCAL_SYMS_STRIPPED"},
    {0x0010, "AGGRESIVE_WS_TRIM"},       {0x0020, "LARGE_ADDRESS_AWARE"},
    {0x0040, "16BIT_MACHINE"},           {0x0080, "BYTES_REVERSED_LO"},
    {0x0100, "32BIT_MACHINE"},           {0x0200, "DEBUG_STRIPPED"},
    {0x0400, "REMOVABLE_RUN_FROM_SWAP"}, {0x0800, "NET_RUN_FROM_SWAP"},
    {0x1000, "SYSTEM"},                  {0x2000, "DLL"},
    {0x4000, "UP_SYSTEM_ONLY"},          {0x8000, "BYTES_REVERSED_HI"},
};
constexpr std::pair<uint16_t, const char*> kDllFlags[] = {
    {0x0020, "HIGH_ENTROPY_VA"}, {0x0040, "DYNAMIC_BASE"}, {0x0080, "FORCE_INTEGRITY"},
    {0x0100, "NX_COMPAT"},       {0x0200, "NO_ISOLATION"}, {0x0400, "NO_SEH"},
    {0x0800, "NO_BIND"},         {0x1000, "APPCONTAINER"}, {0x2000, "WDM_DRIVER"},
    {0x4000, "GUARD_CF"},        {0x8000, "TERMINAL_SERVER_AWARE"},
};

// Checks the name functions against kImageFlags and kDllFlags, and ties feature flag k to entry k
// of each name list.
TEST(HeaderFeatures, FlagNameFunctions) {
  using S = std::set<std::string>;
  EXPECT_EQ(get_image_characteristics(0x2022), (S{"EXECUTABLE_IMAGE", "LARGE_ADDRESS_AWARE", "DLL"}));
  EXPECT_EQ(get_image_characteristics(0x0000), S{});
  EXPECT_EQ(get_image_characteristics(0x8040), (S{"16BIT_MACHINE", "BYTES_REVERSED_HI"}));
  EXPECT_EQ(get_dll_characteristics(0x8160),
            (S{"HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"}));
  // Bits 0 to 4 have no DLL name, just as they have no feature slot.
  EXPECT_EQ(get_dll_characteristics(0x001F), S{});
  // Bit by bit, the function's name and the name-list entry behind feature
  // flag k are the format's.
  ASSERT_EQ(IMAGE_CHARACTERISTICS.size(), 16u);
  for (int k = 0; k < 16; ++k) {
    const auto& [bit, name] = kImageFlags[k];
    // A single bit must yield exactly its one name, which checks the bit-to-name mapping in
    // isolation.
    EXPECT_EQ(get_image_characteristics(bit), S{name}) << k;
    EXPECT_EQ(IMAGE_CHARACTERISTICS.at(k), name) << k;
  }
  ASSERT_EQ(DLL_CHARACTERISTICS.size(), 11u);
  for (int k = 0; k < 11; ++k) {
    const auto& [bit, name] = kDllFlags[k];
    EXPECT_EQ(get_dll_characteristics(bit), S{name}) << k;
    EXPECT_EQ(DLL_CHARACTERISTICS.at(k), name) << k;
  }
}

// Feature 753 is the magic word, 754 to 768 are fifteen DOS words at the offsets listed below, and
// 769 is the signed word at offset 60.
TEST(HeaderFeatures, DosWords) {
  PEParsed pe = valid_record();
  // Word i of the header holds 0x0100 + i, so each index shows its offset.
  for (int i = 1; i < 30; ++i) put16(&pe.dos_header[2 * i], static_cast<uint16_t>(0x0100 + i));
  put32(&pe.dos_header[60], 0x80000000u);  // read signed
  const std::vector<float> v = run(pe);
  // 23117 is 0x5A4D, the magic written by valid_record.
  EXPECT_EQ(v[753], 23117.0f);
  const int offsets[] = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 36, 38};
  // The expected value is 0x0100 plus the word index; for example, offset 36 is word 18 and gives
  // 274.
  for (int j = 0; j < 15; ++j) EXPECT_EQ(v[754 + j], static_cast<float>(0x0100 + offsets[j] / 2)) << 754 + j;
  // 0x80000000 read as a signed 32-bit value is -2^31, which a float holds exactly.
  EXPECT_EQ(v[769], -2147483648.0f);
}

// Through the parser: a PE32 and a PE32+ image.
TEST(HeaderFeatures, ParsedImages) {
  {
    // Goes through parse_pe to check that the parser fills the fields the hand-built tests set
    // directly.
    PeBuilder b(PeBuilder::PE32);
    b.time_date_stamp(16777217u).characteristics(0x0102).subsystem(3).dll_characteristics(0x8160);
    b.image_base(4194304).entry_point(0x1000);
    b.add_section({".text", 0x1000, 0x1000, 0x200, 0x400, 0x60000020});
    b.resize(0x600);
    const PEParsed pe = parse_pe(b.data(), b.size());
    ASSERT_TRUE(pe.valid);
    const std::vector<float> v = run(pe);
    // 16777217 is a tie and rounds to even, giving 2^24, just as in FieldsAndConversions.
    EXPECT_EQ(v[696], 16777216.0f);
    EXPECT_EQ(v[697], 1.0f);
    // The test expects 224 here and 240 for the PE32+ image below.
    EXPECT_EQ(v[699], 224.0f);
    EXPECT_EQ(v[701], 1.0f);
    EXPECT_EQ(v[702], 3.0f);
    EXPECT_EQ(v[712], 1024.0f);
    EXPECT_EQ(v[720], 4096.0f);
    EXPECT_EQ(v[722], 4194304.0f);
    EXPECT_EQ(v[723], 4096.0f);
    EXPECT_EQ(v[725], 16.0f);
    EXPECT_EQ(set_flags(v, 726, 741), (std::set<int>{727, 734}));
    EXPECT_EQ(set_flags(v, 742, 752), (std::set<int>{742, 743, 745, 752}));
    EXPECT_EQ(v[753], 23117.0f);
    // 256 is 0x100, the offset-60 word of the built image.
    EXPECT_EQ(v[769], 256.0f);
  }
  {
    PeBuilder b(PeBuilder::PE32PLUS);
    b.image_base(5368709120ull).subsystem(2).characteristics(0x2022);
    // Feeds the double-rounding trap value into SizeOfStackReserve; index 716 must show the
    // single-rounding result 2^63 + 2^40.
    b.opt64(72, 0x8000008000000001ull);  // SizeOfStackReserve
    b.add_section({".text", 0x1000, 0x1000, 0x200, 0x400, 0x60000020});
    b.resize(0x600);
    const PEParsed pe = parse_pe(b.data(), b.size());
    ASSERT_TRUE(pe.valid);
    const std::vector<float> v = run(pe);
    EXPECT_EQ(v[699], 240.0f);
    // Code 32 is the kMachineCodes entry for 0x8664.
    EXPECT_EQ(v[701], 32.0f);
    EXPECT_EQ(v[702], 2.0f);
    EXPECT_EQ(v[716], 9223373136366403584.0f);
    EXPECT_EQ(v[722], 5368709120.0f);
    EXPECT_EQ(set_flags(v, 726, 741), (std::set<int>{727, 731, 739}));
  }
}

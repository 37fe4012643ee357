// Header parsing: the stops before the optional header, both optional-header
// layouts, data directories, the section table, overlay and warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pe/byte_helpers.h"
#include "pe/pe_parser.h"
#include "pe_builder.h"

namespace {

using Sec = PeBuilder::Section;

// Parses the builder's bytes as they are at the time of the call.
PEParsed parse(const PeBuilder& b) { return parse_pe(b.data(), b.size()); }

// Returns true for n == 0.
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Everything past the raw headers and Magic is untouched.
void expect_untouched_tail(const PEParsed& pe) {
  EXPECT_EQ(pe.AddressOfEntryPoint, 0u);
  EXPECT_EQ(pe.ImageBase, 0u);
  EXPECT_EQ(pe.SizeOfHeapCommit, 0u);
  EXPECT_EQ(pe.NumberOfRvaAndSizes, 0u);
  EXPECT_EQ(pe.data_directories[0].VirtualAddress, 0u);
  EXPECT_TRUE(pe.sections.empty());
  EXPECT_TRUE(pe.imports.empty());
  EXPECT_TRUE(pe.exports.empty());
  EXPECT_TRUE(pe.rich_entries.empty());
  EXPECT_EQ(pe.overlay_offset, 0u);
  EXPECT_EQ(pe.overlay_size, 0u);
}

TEST(ParsePeStops, ImagesThatAreNotPe) {
  struct Case {
    const char* what;
    // A factory, so each case builds its own fresh image.
    std::function<PeBuilder()> make;
    bool dos_copied;
    bool file_header_copied;
    uint16_t magic;
  };
  // Each case stops one step later than the one before. Under 64 bytes nothing is copied. Once 64
  // bytes exist, the DOS header is copied even when MZ or e_lfanew fails. The default e_lfanew is
  // 0x100, so the file header at 0x104 is copied only after the signature at 0x100 matches. 0x100
  // + 25 holds the signature (4) and file header (20) plus one byte, which is too short for the
  // 2-byte Magic. An e_lfanew near 2^32 must be refused rather than wrap. An unknown Magic is
  // stored before the stop.
  const std::vector<Case> cases = {
      {"63 bytes", [] { return PeBuilder().resize(63); }, false, false, 0},
      {"MZ, e_lfanew 64 in 64 bytes",
       [] { return std::move(PeBuilder(PeBuilder::PE32, 64).resize(64)); }, true, false, 0},
      {"ZM instead of MZ", [] { return std::move(PeBuilder().poke16(0, 0x4D5A)); }, true, false, 0},
      {"e_lfanew 0xFFFFFFFC", [] { return std::move(PeBuilder().e_lfanew(0xFFFFFFFC)); }, true,
       false, 0},
      {"e_lfanew 0xFFFFFFFF", [] { return std::move(PeBuilder().e_lfanew(0xFFFFFFFF)); }, true,
       false, 0},
      {"bad PE signature", [] { return std::move(PeBuilder().poke8(0x101, 'F')); }, true, false, 0},
      {"one byte after the file header",
       [] { return std::move(PeBuilder().machine(0x14C).resize(0x100 + 25)); }, true, true, 0},
      {"Magic 0x107", [] { return std::move(PeBuilder().magic(0x107)); }, true, true, 0x107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PeBuilder b = c.make();
    const PEParsed pe = parse(b);
    EXPECT_FALSE(pe.valid);
    if (c.dos_copied)
      EXPECT_EQ(0, std::memcmp(pe.dos_header.data(), b.data(), 64));
    else
      EXPECT_TRUE(all_zero(pe.dos_header.data(), 64));
    if (c.file_header_copied)
      EXPECT_EQ(0, std::memcmp(pe.file_header.data(), b.data() + 0x104, 20));
    else
      EXPECT_TRUE(all_zero(pe.file_header.data(), 20));
    EXPECT_EQ(pe.Magic, c.magic);
    EXPECT_FALSE(pe.is_pe32plus);
    // No stop adds a warning.
    EXPECT_TRUE(pe.warnings.empty());
    expect_untouched_tail(pe);
  }
}

TEST(ParsePeStops, TruncatedOptionalHeaderIsValidWithOneWarning) {
  struct Case {
    PeBuilder::Kind kind;
    uint64_t opt_bytes;  // bytes of the optional header present
    bool truncated;
  };
  // 224 and 240 are the full PE32 and PE32+ optional headers: NumberOfRvaAndSizes ends at 96 or
  // 112, and 16 directories of 8 bytes add 128. One byte short stops after Magic, giving a valid
  // record with a single warning.
  const Case cases[] = {{PeBuilder::PE32, 223, true},
                        {PeBuilder::PE32, 224, false},
                        {PeBuilder::PE32PLUS, 239, true},
                        {PeBuilder::PE32PLUS, 240, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt_bytes);
    PeBuilder b(c.kind);
    b.entry_point(0x1000).number_of_sections(1);
    // Cuts the image so that exactly opt_bytes of the optional header remain.
    b.resize(b.opt_off() + c.opt_bytes);
    const PEParsed pe = parse(b);
    EXPECT_TRUE(pe.valid);
    EXPECT_EQ(pe.is_pe32plus, c.kind == PeBuilder::PE32PLUS);
    EXPECT_EQ(pe.Magic, c.kind == PeBuilder::PE32 ? 0x10b : 0x20b);
    if (c.truncated) {
      EXPECT_EQ(pe.warnings, std::vector<std::string>{"Corrupt header..."});
      // A zero SectionAlignment shows that the truncated header's fields were not read.
      EXPECT_EQ(pe.SectionAlignment, 0u);
      expect_untouched_tail(pe);
    } else {
      EXPECT_EQ(pe.AddressOfEntryPoint, 0x1000u);
      EXPECT_EQ(pe.NumberOfRvaAndSizes, 16u);
    }
  }
}

// Every stored optional-header member, read from its own offset in each
// layout. Distinct values per field show both the offset and the width
// (a PE32 field read 8 bytes wide would pick up its neighbour).
TEST(ParsePe, OptionalHeaderFieldOffsets) {
  struct Field {
    const char* name;
    uint32_t off32, w32, off64, w64;
    std::function<uint64_t(const PEParsed&)> get;
  };
  const std::vector<Field> fields = {
      {"MajorLinkerVersion", 2, 1, 2, 1, [](auto& p) { return p.MajorLinkerVersion; }},
      {"MinorLinkerVersion", 3, 1, 3, 1, [](auto& p) { return p.MinorLinkerVersion; }},
      {"SizeOfCode", 4, 4, 4, 4, [](auto& p) { return p.SizeOfCode; }},
      {"SizeOfInitializedData", 8, 4, 8, 4, [](auto& p) { return p.SizeOfInitializedData; }},
      {"SizeOfUninitializedData", 12, 4, 12, 4, [](auto& p) { return p.SizeOfUninitializedData; }},
      {"AddressOfEntryPoint", 16, 4, 16, 4, [](auto& p) { return p.AddressOfEntryPoint; }},
      {"BaseOfCode", 20, 4, 20, 4, [](auto& p) { return p.BaseOfCode; }},
      {"ImageBase", 28, 4, 24, 8, [](auto& p) { return p.ImageBase; }},
      {"SectionAlignment", 32, 4, 32, 4, [](auto& p) { return p.SectionAlignment; }},
      {"FileAlignment", 36, 4, 36, 4, [](auto& p) { return p.FileAlignment; }},
      {"MajorOperatingSystemVersion", 40, 2, 40, 2,
       [](auto& p) { return p.MajorOperatingSystemVersion; }},
      {"MinorOperatingSystemVersion", 42, 2, 42, 2,
       [](auto& p) { return p.MinorOperatingSystemVersion; }},
      {"MajorImageVersion", 44, 2, 44, 2, [](auto& p) { return p.MajorImageVersion; }},
      {"MinorImageVersion", 46, 2, 46, 2, [](auto& p) { return p.MinorImageVersion; }},
      {"MajorSubsystemVersion", 48, 2, 48, 2, [](auto& p) { return p.MajorSubsystemVersion; }},
      {"MinorSubsystemVersion", 50, 2, 50, 2, [](auto& p) { return p.MinorSubsystemVersion; }},
      {"SizeOfImage", 56, 4, 56, 4, [](auto& p) { return p.SizeOfImage; }},
      {"SizeOfHeaders", 60, 4, 60, 4, [](auto& p) { return p.SizeOfHeaders; }},
      {"CheckSum", 64, 4, 64, 4, [](auto& p) { return p.CheckSum; }},
      {"Subsystem", 68, 2, 68, 2, [](auto& p) { return p.Subsystem; }},
      {"DllCharacteristics", 70, 2, 70, 2, [](auto& p) { return p.DllCharacteristics; }},
      {"SizeOfStackReserve", 72, 4, 72, 8, [](auto& p) { return p.SizeOfStackReserve; }},
      {"SizeOfStackCommit", 76, 4, 80, 8, [](auto& p) { return p.SizeOfStackCommit; }},
      {"SizeOfHeapReserve", 80, 4, 88, 8, [](auto& p) { return p.SizeOfHeapReserve; }},
      {"SizeOfHeapCommit", 84, 4, 96, 8, [](auto& p) { return p.SizeOfHeapCommit; }},
      {"NumberOfRvaAndSizes", 92, 4, 108, 4, [](auto& p) { return p.NumberOfRvaAndSizes; }},
  };
  for (const PeBuilder::Kind kind : {PeBuilder::PE32, PeBuilder::PE32PLUS}) {
    const bool plus = kind == PeBuilder::PE32PLUS;
    PeBuilder b(kind);
    // Fill the non-stored fields too, so reading one by mistake shows.
    b.fill(b.opt_off() + 2, plus ? 238 : 222, 0xEE);
    std::vector<uint64_t> want;
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      const uint32_t w = plus ? f.w64 : f.w32;
      // Each field gets its own byte pattern, masked to its width. For example, i = 2 (SizeOfCode,
      // 4 bytes) gives 0x132435465768798A & 0xFFFFFFFF = 0x5768798A. The width-8 branch avoids
      // shifting by 64, which C++ leaves undefined.
      const uint64_t v = (0x1122334455667788ull + 0x0101010101010101ull * i) &
                         (w == 8 ? ~0ull : (1ull << (8 * w)) - 1);
      const uint64_t off = b.opt_off() + (plus ? f.off64 : f.off32);
      if (w == 1) b.poke8(off, static_cast<uint8_t>(v));
      if (w == 2) b.poke16(off, static_cast<uint16_t>(v));
      if (w == 4) b.poke32(off, static_cast<uint32_t>(v));
      if (w == 8) b.poke64(off, v);
      want.push_back(v);
    }
    const PEParsed pe = parse(b);
    ASSERT_TRUE(pe.valid);
    EXPECT_EQ(pe.is_pe32plus, plus);
    for (size_t i = 0; i < fields.size(); ++i)
      EXPECT_EQ(fields[i].get(pe), want[i]) << fields[i].name << (plus ? " PE32+" : " PE32");
  }
}

TEST(ParsePe, DataDirectoriesFollowNumberOfRvaAndSizes) {
  const std::string kWarn = "Suspicious NumberOfRvaAndSizes in the Optional Header...";
  struct Case {
    uint32_t count;
    unsigned copied;
    bool warned;
  };
  // Directories are copied up to min(count, 16). Any count above 16, up to 0xFFFFFFFF, adds the
  // warning, and a count of 0 copies none.
  const Case cases[] = {{0, 0, false}, {1, 1, false}, {3, 3, false},
                        {16, 16, false}, {17, 16, true}, {32, 16, true}, {0xFFFFFFFF, 16, true}};
  for (const PeBuilder::Kind kind : {PeBuilder::PE32, PeBuilder::PE32PLUS}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.count);
      PeBuilder b(kind);
      b.number_of_rva_and_sizes(c.count);
      // All 16 directories are written whatever the count, so any slot copied beyond the count
      // would show as nonzero.
      for (unsigned i = 0; i < 16; ++i) b.data_dir(i, 0xF0000000u + i, 0x100u + i);
      const PEParsed pe = parse(b);
      ASSERT_TRUE(pe.valid);
      // The raw count is kept unclamped.
      EXPECT_EQ(pe.NumberOfRvaAndSizes, c.count);
      for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(pe.data_directories[i].VirtualAddress, i < c.copied ? 0xF0000000u + i : 0u);
        EXPECT_EQ(pe.data_directories[i].Size, i < c.copied ? 0x100u + i : 0u);
      }
      const bool has = std::find(pe.warnings.begin(), pe.warnings.end(), kWarn) != pe.warnings.end();
      EXPECT_EQ(has, c.warned);
    }
  }
}

TEST(ParsePe, SectionNames) {
  struct Case {
    std::string field;  // raw bytes of Name, NUL-padded to 8
    std::string name;
  };
  // Names stop at the first NUL, lose trailing spaces but keep leading ones, and have only ASCII
  // letters lowercased. A leading NUL gives "", "A B\0 C" gives "a b", and byte 0xC4 passes
  // through while X becomes x.
  const std::vector<Case> cases = {
      {std::string(".TEXT\0\0\0", 8), ".text"},
      {".Rsrc   ", ".rsrc"},
      {"ABCDEFGH", "abcdefgh"},
      {std::string("  a\0\0\0\0\0", 8), "  a"},
      {"        ", ""},
      {std::string("\0ABC", 4), ""},
      {std::string("A B\0 C", 6), "a b"},
      {"\xC4X  ", "\xC4x"},
  };
  PeBuilder b;
  // Record order must follow table order, since the expectations are matched by index.
  for (const Case& c : cases) b.add_section({c.field, 0x100, 0x1000, 0, 0, 0});
  const PEParsed pe = parse(b);
  ASSERT_EQ(pe.sections.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(pe.sections[i].name, cases[i].name) << i;
}

TEST(ParsePe, SectionHeaderFieldsAndTablePlacement) {
  PeBuilder b;
  // The table follows SizeOfOptionalHeader, not the 224 bytes that were read.
  b.size_of_optional_header(0x120);
  // Distinct values per field show that each header field comes from its own offset.
  b.add_section({".a", 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 1, 2, 3, 4});
  const PEParsed pe = parse(b);
  ASSERT_EQ(pe.sections.size(), 1u);
  const PESection& s = pe.sections[0];
  EXPECT_EQ(s.name, ".a");
  EXPECT_EQ(s.VirtualSize, 0x11111111u);
  EXPECT_EQ(s.VirtualAddress, 0x22222222u);
  EXPECT_EQ(s.SizeOfRawData, 0x33333333u);
  EXPECT_EQ(s.PointerToRawData, 0x44444444u);
  EXPECT_EQ(s.Characteristics, 0x55555555u);
}

TEST(ParsePe, SectionCountComesFromTheTableThatFits) {
  struct Case {
    uint16_t declared;
    uint32_t present;  // whole headers inside the image
    size_t read;
    int too_many;
  };
  // Headers are read while whole 40-byte entries fit, so the number read is the smaller of
  // declared and present. "Too many sections..." goes by the declared count alone: 97 declared
  // warns even with 2 present, 96 with 96 present does not, and 100 warns with all 100 present.
  const Case cases[] = {{0, 3, 0, 0}, {5, 3, 3, 0}, {96, 96, 96, 0}, {97, 2, 2, 1},
                        {100, 100, 100, 1}, {3, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    PeBuilder b;
    for (uint32_t i = 0; i < c.present; ++i) b.add_section({"s", 0x10, 0x1000 * (i + 1), 0, 0, 0});
    b.number_of_sections(c.declared);
    // Cut the image 1 byte into the next header.
    b.resize(b.section_header_off(c.present) + 39);
    const PEParsed pe = parse(b);
    ASSERT_TRUE(pe.valid);
    EXPECT_EQ(pe.sections.size(), c.read);
    EXPECT_EQ(std::count(pe.warnings.begin(), pe.warnings.end(), "Too many sections..."),
              c.too_many);
  }
}

TEST(ParsePe, SectionEntropyAndOverlay) {
  struct Case {
    const char* what;
    uint32_t size;
    std::vector<Sec> sections;
    bool entropy0;  // entropy of section 0 computed
    uint64_t overlay_offset, overlay_size;
  };
  // The overlay starts at the largest PointerToRawData + SizeOfRawData, zero-size sections
  // included, and is reported only when that end is above 0 and within the image. In "overlay
  // after 0x600", 0x400 + 0x200 beats 0x300 + 0x100, leaving 0x700 - 0x600 = 0x100. In "empty
  // section", 0x680 beats 0x500, giving 0x80. Any end past the image cancels the overlay. Section
  // 0 gets entropy only when its raw range is nonempty and fits.
  const std::vector<Case> cases = {
      {"raw data ends past the image", 0x500, {{"a", 0x10, 0x1000, 0x200, 0x400, 0}}, false, 0, 0},
      {"pointer near 2^32", 0x1000, {{"a", 0x10, 0x1000, 0x200, 0xFFFFFF00, 0}}, false, 0, 0},
      {"overlay after 0x600", 0x700,
       {{"a", 0x10, 0x1000, 0x200, 0x400, 0}, {"b", 0x10, 0x2000, 0x100, 0x300, 0}}, true, 0x600,
       0x100},
      {"raw data ends at the image end", 0x700, {{"a", 0x10, 0x1000, 0x300, 0x400, 0}}, true, 0, 0},
      {"empty section counts with its pointer", 0x700,
       {{"a", 0x10, 0x1000, 0x100, 0x400, 0}, {"b", 0x10, 0x2000, 0, 0x680, 0}}, true, 0x680,
       0x80},
      {"a section outside the image still counts", 0x700,
       {{"a", 0x10, 0x1000, 0x100, 0x400, 0}, {"b", 0x10, 0x2000, 0x100, 0x800, 0}}, true, 0, 0},
      {"no raw data at all", 0x700, {{"a", 0x10, 0x1000, 0, 0, 0}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An e_lfanew of 0x80 keeps all headers below 0x300, where the byte pattern starts.
    PeBuilder b(PeBuilder::PE32, 0x80);
    for (const Sec& s : c.sections) b.add_section(s);
    b.resize(c.size);
    // Varied bytes from 0x300 to the end make the entropy of every nonempty raw range positive.
    for (uint32_t i = 0x300; i < c.size; ++i) b.poke8(i, static_cast<uint8_t>(i * 7 + (i >> 3)));
    const PEParsed pe = parse(b);
    ASSERT_EQ(pe.sections.size(), c.sections.size());
    const PESection& s = pe.sections[0];
    if (c.entropy0) {
      EXPECT_GT(s.entropy, 0.0);
      // Exact equality: the parser's value must match calc_entropy bit for bit.
      EXPECT_EQ(s.entropy, calc_entropy(b.data() + s.PointerToRawData, s.SizeOfRawData));
    } else {
      EXPECT_EQ(s.entropy, 0.0);
    }
    EXPECT_EQ(pe.overlay_offset, c.overlay_offset);
    EXPECT_EQ(pe.overlay_size, c.overlay_size);
  }
}

TEST(ParsePe, NoSectionsNoOverlay) {
  PeBuilder b;
  // With no sections there is no raw end to start an overlay from, so the appended bytes stay
  // unreported.
  b.add_overlay(0x100);
  const PEParsed pe = parse(b);
  EXPECT_TRUE(pe.valid);
  EXPECT_TRUE(pe.sections.empty());
  EXPECT_EQ(pe.overlay_offset, 0u);
  EXPECT_EQ(pe.overlay_size, 0u);
}

const char* const kEpOutside = "AddressOfEntryPoint lies outside the sections' boundaries...";
const char* const kEpHeaders = "SizeOfHeaders is smaller than AddressOfEntryPoint...";
const char* const kFlags = "Suspicious flags set for section...";
const char* const kRawLarge = "...SizeOfRawData is larger than file.";
const char* const kPtrBeyond = "...PointerToRawData points beyond the end of the file.";
const char* const kNull = "...Contents are null-bytes.";
const char* const kVsLarge = "...VirtualSize is extremely large > 256MiB";
const char* const kVaBeyond = "...VirtualAddress is beyond 0x10000000";

// Per-section conditions, one section per row, in a 0x1000-byte image.
TEST(ParsePeWarnings, PerSectionConditions) {
  using W = std::vector<std::string>;
  struct Case {
    const char* name;
    uint32_t vs, va, raw, ptr, chars;
    W warnings;
  };
  // Write plus execute flags (0x80000000 and 0x20000000) warn; execute alone does not.
  // SizeOfRawData warns when pointer plus size passes 0x1000, summed in 32 bits, so 0xFFFFFF00 +
  // 0x200 wraps to 0x100 and only the pointer warning fires. A pointer warns above 0x1000 but not
  // at it. VirtualSize and VirtualAddress warn only above 0x10000000. Here the null warning
  // appears only with VirtualSize and SizeOfRawData both 0. Within a section the order is flags,
  // raw size, pointer, null, VirtualSize, VirtualAddress.
  const std::vector<Case> cases = {
      {"ok", 0x100, 0x1000, 0x200, 0x400, 0x60000020, {}},
      {"wx", 0x100, 0x1000, 0x200, 0x400, 0xE0000020, {kFlags}},
      {"x", 0x100, 0x1000, 0x200, 0x400, 0x20000000, {}},
      {"big", 0x100, 0x1000, 0x200, 0xF00, 0, {kRawLarge}},
      {"end", 0x100, 0x1000, 0x200, 0xE00, 0, {}},
      {"wrap", 0x100, 0x1000, 0x200, 0xFFFFFF00, 0, {kPtrBeyond}},
      {"ptr", 0x100, 0x1000, 0, 0x1001, 0, {kPtrBeyond}},
      {"ptr=size", 0x100, 0x1000, 0, 0x1000, 0, {}},
      {"null", 0, 0x1000, 0, 0x5000, 0, {kPtrBeyond, kNull}},
      {"null0", 0, 0x1000, 0, 0, 0, {kNull}},
      {"vs", 0x10000000, 0x1000, 0x200, 0x400, 0, {}},
      {"vs+1", 0x10000001, 0x1000, 0x200, 0x400, 0, {kVsLarge}},
      {"va", 0x100, 0x10000000, 0x200, 0x400, 0, {}},
      {"va+1", 0x100, 0x10000001, 0x200, 0x400, 0, {kVaBeyond}},
      {"all", 0x10000001, 0x10000001, 0x2000, 0x2000, 0xA0000000,
       {kFlags, kRawLarge, kPtrBeyond, kVsLarge, kVaBeyond}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeBuilder b;
    b.add_section({c.name, c.vs, c.va, c.raw, c.ptr, c.chars});
    b.resize(0x1000);
    EXPECT_EQ(parse(b).warnings, c.warnings);
  }
}

TEST(ParsePeWarnings, EntryPointConditions) {
  using W = std::vector<std::string>;
  struct Case {
    uint32_t ep, size_of_headers;
    bool with_section;  // a section at 0x1000..0x1100 (VirtualSize 0x100)
    W warnings;
  };
  // An entry point of 0 never warns. Otherwise it is outside unless VirtualAddress <= ep <
  // VirtualAddress + VirtualSize for some section, so 0x10FF is inside and 0x1100 is not. The
  // headers warning fires when ep is below SizeOfHeaders: 0x3FF under 0x400 warns, 0x400 does not,
  // and 0x1000 under 0x1001 warns even inside the section. The outside warning comes first.
  const std::vector<Case> cases = {
      {0, 0x400, true, {}},
      {0, 0x400, false, {}},
      {0x1000, 0x400, true, {}},
      {0x10FF, 0x400, true, {}},
      {0x1100, 0x400, true, {kEpOutside}},
      {0x1000, 0x400, false, {kEpOutside}},
      {0x200, 0x400, true, {kEpOutside, kEpHeaders}},
      {0x3FF, 0x400, false, {kEpOutside, kEpHeaders}},
      {0x400, 0x400, false, {kEpOutside}},
      {0x1000, 0x1001, true, {kEpHeaders}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ep);
    PeBuilder b;
    b.entry_point(c.ep).size_of_headers(c.size_of_headers);
    if (c.with_section) b.add_section({"a", 0x100, 0x1000, 0x200, 0x400, 0});
    b.resize(0x1000);
    EXPECT_EQ(parse(b).warnings, c.warnings);
  }
}

TEST(ParsePeWarnings, EntryPointInASectionWhoseEndWraps) {
  // VirtualAddress + VirtualSize is taken modulo 2^32: a section running
  // past 2^32 holds no address at all.
  PeBuilder b;
  // 0xFFFFF000 + 0x1000 wraps to 0, so no address falls inside the section, and a VirtualAddress
  // above 0x10000000 adds the second warning.
  b.entry_point(0xFFFFF800);
  b.add_section({"a", 0x1000, 0xFFFFF000, 0, 0, 0});
  EXPECT_EQ(parse(b).warnings, (std::vector<std::string>{kEpOutside, kVaBeyond}));
}

TEST(ParsePeWarnings, WholeTableInOrder) {
  PeBuilder b;
  // Each condition fires once, and the list fixes the global order: entry point, section count,
  // per-section warnings in table order, directory count, then the Rich header.
  b.entry_point(0x200).size_of_headers(0x400).number_of_rva_and_sizes(17);
  // Section a has write and execute flags, both sizes 0, and a VirtualAddress of 0x20000000.
  b.add_section({"a", 0, 0x20000000, 0, 0, 0xE0000000});
  // Section b has a VirtualSize past 256 MiB and raw data at 0x2000, beyond the cut image.
  b.add_section({"b", 0x10000001, 0x1000, 0x200, 0x2000, 0});
  b.number_of_sections(97);
  b.add_rich(0x80, 0x1234, {0, 0, 0, 0});
  // Cutting at the third header keeps 97 declared against 2 read.
  b.resize(b.section_header_off(2));  // only the two headers fit
  const PEParsed pe = parse(b);
  const std::vector<std::string> want = {
      kEpOutside, kEpHeaders, "Too many sections...",
      kFlags,     kNull,      kVaBeyond,
      kRawLarge,  kPtrBeyond, kVsLarge,
      "Suspicious NumberOfRvaAndSizes in the Optional Header...",
      "Rich Header is malformed...",
  };
  EXPECT_EQ(pe.warnings, want);
}

TEST(ParsePe, EntropyOfManyOverlappingSectionsIsExact) {
  // 100 MiB with 65,535 headers: most declare the whole image, some declare
  // odd ranges; every value must equal calc_entropy over the same bytes.
  const uint64_t size = 100ull << 20;
  PeBuilder b(PeBuilder::PE32, 0x40, size);
  std::vector<uint8_t>& img = b.bytes();
  uint64_t x = 0x9E3779B97F4A7C15ull;
  // Data starts at 0x300000 (3 MiB), above the 65,535 headers of 40 bytes each, which take about
  // 2.5 MiB.
  for (uint64_t i = 0x300000; i + 8 <= size; i += 8) {
    // An xorshift step, giving a fixed stream so every run sees the same bytes.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Skewed bytes, so that counts differ and block edges matter.
    uint64_t y = x & (x >> 3) & 0x7F7F7F7F7F7F7F7Full;
    std::memcpy(img.data() + i, &y, 8);
  }
  struct Range {
    uint32_t ptr, len;
  };
  // The ranges cover the whole image, the image minus its first byte, and starts and ends away
  // from 4096-byte edges, for example 0x300000 + 2049 for 3*4096 - 1 bytes.
  std::vector<Range> odd = {{0, static_cast<uint32_t>(size)},
                            {1, static_cast<uint32_t>(size - 1)},
                            {0x300001, 0x2000},
                            {0x300801, 4096 * 2 + 5},
                            {0x300000 + 2049, 4096 * 3 - 1},
                            {0x300000 + 2047, 4096 * 3 + 2},
                            {static_cast<uint32_t>(size - 8191), 8191},
                            {static_cast<uint32_t>(size - 4096 * 5 - 100), 4096 * 5 + 100},
                            {0x500123, 1},
                            {0x612345, 777777}};
  for (int i = 0; i < 40; ++i) {
    // Starts fall below size - 0x200000, and the longest added length, 8192 + 899,999, stays under
    // 2 MiB, so each range lies inside the image.
    const uint32_t p = 0x300000 + static_cast<uint32_t>((i * 2654435761u) % (size - 0x500000));
    odd.push_back({p, 8192 + static_cast<uint32_t>(i * 40503u % 900000)});
  }
  for (uint32_t i = 0; i < 65535; ++i) {
    // Headers past the odd list declare the whole image, so their entropy must equal section 0's.
    const Range r = i < odd.size() ? odd[i] : Range{0, static_cast<uint32_t>(size)};
    b.write_section_header(i, {"s", 0x1000, 0x1000, r.len, r.ptr, 0});
  }
  b.number_of_sections(65535);
  const PEParsed pe = parse_pe(b.data(), b.size());
  ASSERT_EQ(pe.sections.size(), 65535u);
  for (size_t i = 0; i < odd.size(); ++i)
    EXPECT_EQ(pe.sections[i].entropy, calc_entropy(b.data() + odd[i].ptr, odd[i].len)) << i;
  const double whole = pe.sections[0].entropy;
  // ASSERT stops at the first mismatch instead of reporting up to 65,485 of them.
  for (size_t i = odd.size(); i < pe.sections.size(); ++i) ASSERT_EQ(pe.sections[i].entropy, whole);
}

}  // namespace

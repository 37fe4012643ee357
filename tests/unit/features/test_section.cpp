/*
 * Tests the section feature step, which fills feature indexes 770..993 from a parsed PE record and
 * the raw image bytes. Most tests build PESection and PEParsed values by hand and run the step
 * into a vector whose other indexes hold a sentinel, so any write outside the group fails. The
 * tests then check four things: section counts and extremes, name-hashed sums, flag strings, the
 * entry-point name bin and the overlay values. One test goes through parse_pe on a built image. A
 * corpus test checks the invariants on real and odd files when a shared corpus directory exists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/features.h"
#include "pe/pe_parser.h"
#include "pe_builder.h"

namespace {

// Fill value for every index outside the group; any index outside 770..993 that no longer holds it
// was written by the step.
constexpr float SENTINEL = -7.5f;

// Bins used below (50 and 10 bins; sign of h), from a Python rendering of
// the hash:  ".text" 41/1 negative, ".rdata" 14/4 positive, "abcd" 28/8
// positive, "ab" 5/5 negative, "" 0/0 non-negative.
constexpr uint32_t RX = 0x60000020;   // CNT_CODE MEM_EXECUTE MEM_READ
constexpr uint32_t RO = 0x40000040;   // CNT_INITIALIZED_DATA MEM_READ
constexpr uint32_t RW = 0xC0000040;   // CNT_INITIALIZED_DATA MEM_READ MEM_WRITE
constexpr uint32_t RWX = 0xE0000020;  // CNT_CODE MEM_EXECUTE MEM_READ MEM_WRITE

// Builds a section from only the fields the step reads; entropy is given directly because no bytes
// back these sections.
PESection sec(const std::string& name, uint32_t vsize, uint32_t va, uint32_t raw, uint32_t chars,
              double entropy = 0.0) {
  PESection s;
  s.name = name;
  s.VirtualSize = vsize;
  s.VirtualAddress = va;
  s.SizeOfRawData = raw;
  s.Characteristics = chars;
  s.entropy = entropy;
  return s;
}

// Marks the record valid so the step does not take its early all-zero path; the caller supplies
// the sections and the entry point.
PEParsed record(std::vector<PESection> sections, uint32_t entry = 0) {
  PEParsed pe;
  pe.valid = true;
  pe.AddressOfEntryPoint = entry;
  pe.sections = std::move(sections);
  return pe;
}

// Runs the step into a whole vector pre-filled with a sentinel, checks that
// only 770..993 were written, and returns the group (position 0 = 770).
std::vector<float> run(const PEParsed& pe, const std::vector<uint8_t>& image) {
  std::vector<float> vec(FEATURE_COUNT, SENTINEL);
  extract_section(image.data(), image.size(), pe, group_span<SECTION_GROUP>(FeatureSpan(vec.data(), FEATURE_COUNT)));
  for (size_t i = 0; i < FEATURE_COUNT; ++i)
    if (i < 770 || i > 993) {
      EXPECT_EQ(vec[i], SENTINEL) << "index " << i << " written";
    }
  // Copies indexes 770..993, 224 values, so group position = feature index - 770.
  return std::vector<float>(vec.begin() + 770, vec.begin() + 994);
}
// The image length is the file size the ratio features divide by, so a zero-filled image of the
// wanted length is enough.
std::vector<float> run(const PEParsed& pe, uint64_t size = 4096) {
  return run(pe, std::vector<uint8_t>(size, 0));
}

// Nonzero values of feature indexes [first, first + n), keyed by offset.
std::map<int, float> bins(const std::vector<float>& g, int first, int n) {
  std::map<int, float> m;
  for (int i = 0; i < n; ++i)
    if (g[first - 770 + i] != 0.0f) m[i] = g[first - 770 + i];
  return m;
}

}  // namespace

// Both records carry an overlay, and the overlay features must still be 0: an invalid record, or
// one with no sections, zeroes the whole group.
TEST(SectionFeatures, InvalidOrNoSectionsGiveZeros) {
  PEParsed invalid = record({sec(".text", 0x1000, 0x1000, 0x200, RX, 6.0)}, 0x1000);
  invalid.valid = false;
  invalid.overlay_offset = 100;
  invalid.overlay_size = 50;
  PEParsed empty = record({}, 0x1000);
  empty.overlay_offset = 100;
  empty.overlay_size = 50;
  for (const PEParsed* pe : {&invalid, &empty}) {
    const std::vector<float> g = run(*pe, 1024);
    for (int i = 0; i < 224; ++i) EXPECT_EQ(g[i], 0.0f) << 770 + i;
  }
}

// The entry bin (981..990) takes the name of the first section whose [VirtualAddress,
// VirtualAddress + VirtualSize) holds the entry point. If no section holds it, or the holder's
// name is empty, the bin takes the name of the first executable section. Failing both, it hashes
// the empty name, which gives +1 in bin 0. For example, 0x1800 lies in .text's [0x1000, 0x2000),
// giving -1 in offset 1.
TEST(SectionFeatures, EntryName) {
  struct Case {
    const char* what;
    std::vector<PESection> sections;
    uint32_t entry;
    std::map<int, float> expect;  // nonzero bins of 981..990
  };
  // In the wrapped cases 0xFFFFF000 + 0x2000 passes 2^32, so the .rdata range counts as empty even
  // for an entry of 0xFFFFF800 or 0x500.
  const Case cases[] = {
      {"holder", {sec(".text", 0x1000, 0x1000, 0, RX), sec(".rdata", 0x1000, 0x2000, 0, RO)}, 0x1800, {{1, -1.0f}}},
      {"holder need not be executable",
       {sec("ab", 0x1000, 0x1000, 0, RX), sec(".rdata", 0x1000, 0x2000, 0, RO)}, 0x2FFF, {{4, 1.0f}}},
      {"end is exclusive: first executable",
       {sec("ab", 0x1000, 0x1000, 0, RX), sec(".rdata", 0x1000, 0x2000, 0, RO)}, 0x3000, {{5, -1.0f}}},
      {"VirtualSize 0 holds nothing",
       {sec(".rdata", 0, 0x1000, 0x2000, RO), sec("abcd", 0x100, 0x5000, 0, RX)}, 0x1000, {{8, 1.0f}}},
      {"raw size does not widen the range",
       {sec(".rdata", 0x100, 0x1000, 0x1000, RO), sec("abcd", 0x100, 0x5000, 0, RX)}, 0x1800, {{8, 1.0f}}},
      {"overlap: first in table order",
       {sec("ab", 0x2000, 0x1000, 0, RO), sec(".text", 0x1000, 0x1800, 0, RX)}, 0x1900, {{5, -1.0f}}},
      {"unnamed holder: first executable",
       {sec("", 0x1000, 0x1000, 0, RO), sec(".rdata", 0x1000, 0x2000, 0, RO), sec("abcd", 0x10, 0x3000, 0, RX)},
       0x1100, {{8, 1.0f}}},
      {"unnamed holder is the first executable",
       {sec("", 0x1000, 0x1000, 0, RX), sec("abcd", 0x10, 0x3000, 0, RX)}, 0x1100, {{0, 1.0f}}},
      {"wrapped range holds nothing",
       {sec(".rdata", 0x2000, 0xFFFFF000, 0, RO), sec("abcd", 0x1000, 0x1000, 0, RX)}, 0xFFFFF800, {{8, 1.0f}}},
      {"wrapped range: low address",
       {sec(".rdata", 0x2000, 0xFFFFF000, 0, RO), sec("abcd", 0x1000, 0x2000, 0, RX)}, 0x500, {{8, 1.0f}}},
      {"no holder, nothing executable", {sec(".rdata", 0x1000, 0x1000, 0, RW)}, 0x5000, {{0, 1.0f}}},
  };
  for (const Case& c : cases) {
    const std::vector<float> g = run(record(c.sections, c.entry));
    EXPECT_EQ(bins(g, 981, 10), c.expect) << c.what;
  }
}

// Offsets 0..4 are the section count and counters (3 counts MEM_EXECUTE sections, 4 counts
// writable ones). Offset 5 is the largest entropy, 7 the largest raw/file-size ratio and 9 the
// largest raw/VirtualSize ratio. Offsets 6, 8 and 10 are the matching smallest values.
TEST(SectionFeatures, CountsAndExtremes) {
  // size 3000; ratios: .text 2048/3000 and 2048/1024, .data 1000/3000 and
  // 0 (VirtualSize 0), unnamed 0 and 0, .x 1000/3000 and 1000/3000.
  const PEParsed pe = record({sec(".text", 1024, 0x1000, 2048, RX, 6.5),
                              sec(".data", 0, 0x2000, 1000, RW, 7.25),
                              sec("", 256, 0x3000, 0, 0, 0.0),
                              sec(".x", 3000, 0x4000, 1000, RWX, 1.0)});
  const std::vector<float> g = run(pe, 3000);
  // Trace: .text and .x execute (2), .data and .x write (2). The largest ratios are 2048/3000 and
  // 2048/1024 = 2. Each minimum is 0 because the unnamed section's ratios are 0.
  const float expect[11] = {4, 1, 1, 2, 2, 7.25f, 0.0f, 0x1.5d867cp-1f /* 2048/3000 */, 0.0f, 2.0f, 0.0f};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(g[i], expect[i]) << 770 + i;
  // The record sets no overlay fields, and the overlay values 991..993 must stay 0.
  for (int i = 991; i <= 993; ++i) EXPECT_EQ(g[i - 770], 0.0f) << i;

  // Only non-executable sections with data: the lists still end in 0.0.
  const std::vector<float> h = run(record({sec(".rdata", 3000, 0x1000, 1000, RO, 3.0)}), 3000);
  // 0x1.555556p-2f is 1/3 rounded to float: 1000/3000 serves as both raw/file and raw/VirtualSize.
  // The minima are still 0 with no zero ratio in any section.
  const float expect2[11] = {1, 0, 0, 0, 0, 3.0f, 0.0f, 0x1.555556p-2f, 0.0f, 0x1.555556p-2f, 0.0f};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(h[i], expect2[i]) << 770 + i;
}

TEST(SectionFeatures, Overlay) {
  std::vector<uint8_t> image(1024, 0);
  // Byte 768 + i holds i, so the last 256 bytes are the overlay region of the first case.
  for (int i = 0; i < 256; ++i) image[768 + i] = static_cast<uint8_t>(i);  // entropy exactly 8
  struct Case {
    const char* what;
    uint64_t offset, size;
    float f775, f777, f991, f992, f993;
  };
  // Offsets 992 and 993 and the overlay's share of 775 and 777 count only when offset + size stays
  // within the 1024-byte image. 991 always takes the size. In the first case the overlay wins both
  // maxima: entropy 8 > 5 and 256/1024 = 0.25 > 128/1024. The wrap case sums to 99 after passing
  // 2^64 and must not count as inside. 16777217 is not a float, so it rounds to 2^24.
  const Case cases[] = {
      {"inside: overlay gives both maxima", 768, 256, 8.0f, 0.25f, 256.0f, 0.25f, 8.0f},
      {"past the end", 900, 256, 5.0f, 0.125f, 256.0f, 0.0f, 0.0f},
      {"offset + size wraps", UINT64_MAX - 100, 200, 5.0f, 0.125f, 200.0f, 0.0f, 0.0f},
      {"size rounds to float", 0, 16777217, 5.0f, 0.125f, 16777216.0f, 0.0f, 0.0f},
      {"none", 0, 0, 5.0f, 0.125f, 0.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    PEParsed pe = record({sec(".text", 0x100, 0x1000, 128, RX, 5.0)}, 0x1000);
    pe.overlay_offset = c.offset;
    pe.overlay_size = c.size;
    const std::vector<float> g = run(pe, image);
    EXPECT_EQ(g[775 - 770], c.f775) << c.what;
    EXPECT_EQ(g[776 - 770], 0.0f) << c.what;
    EXPECT_EQ(g[777 - 770], c.f777) << c.what;
    EXPECT_EQ(g[778 - 770], 0.0f) << c.what;
    EXPECT_EQ(g[991 - 770], c.f991) << c.what;
    EXPECT_EQ(g[992 - 770], c.f992) << c.what;
    EXPECT_EQ(g[993 - 770], c.f993) << c.what;
  }
}

// Pair values are rounded to float, then added one by one in float in
// section order, negated for a negative name hash.
TEST(SectionFeatures, PairSums) {
  // 2^-24 is half the float spacing at 1.0, so 1.0f + 2^-24 is a tie that rounds to even, back to
  // 1.
  const double tiny = 0x1p-24;
  const PEParsed pe = record({
      // raw sizes 2^24, 1, 1: each +1 is lost to ties-to-even (-2^24);
      // virtual sizes 1, 1, 2^24: exact (-(2^24 + 2)); entropies 1, 2^-24,
      // 2^-24: float sums stay at 1 (a double sum would not).
      sec(".text", 1, 0x1000, 16777216, 0, 1.0),
      sec(".text", 1, 0x2000, 1, 0, tiny),
      sec(".text", 16777216, 0x3000, 1, 0, tiny),
      // positive hash; 16777217 is rounded to 2^24 before it is added.
      sec(".rdata", 5, 0x4000000, 16777217, 0, 7.9),
  });
  const std::vector<float> g = run(pe);
  // Offsets 781, 831 and 881 start the 50-bin sums of raw size, virtual size and entropy. The
  // three .text sections share bin 41 with a minus sign, and .rdata sits alone in bin 14.
  EXPECT_EQ(bins(g, 781, 50), (std::map<int, float>{{41, -16777216.0f}, {14, 16777216.0f}}));
  EXPECT_EQ(bins(g, 831, 50), (std::map<int, float>{{41, -16777218.0f}, {14, 5.0f}}));
  EXPECT_EQ(bins(g, 881, 50), (std::map<int, float>{{41, -1.0f}, {14, 0x1.f9999ap+2f}}));
  // No flags, so no flag strings.
  EXPECT_TRUE(bins(g, 931, 50).empty());
  // Sections with duplicate names each count.
  EXPECT_EQ(g[0], 4.0f);
}

// Each set flag adds the string name:FLAG to its bin, with the name's sign. The first .text adds
// three strings. The last .text has no CNT_CODE bit, so MEM_EXECUTE and MEM_READ reach -2 while
// .text:CNT_CODE stays +1.
TEST(SectionFeatures, FlagStrings) {
  // ".text:CNT_CODE" 10+, ".text:MEM_EXECUTE" 38-, ".text:MEM_READ" 5-,
  // ":CNT_CODE" 31-, ":MEM_READ" 0-, ".data:CNT_INITIALIZED_DATA" 33-,
  // ".data:MEM_READ" 39+, ".data:MEM_WRITE" 6+.
  const PEParsed pe = record({sec(".text", 0x1000, 0x1000, 0x200, RX), sec("", 0x1000, 0x2000, 0x200, 0x40000020),
                              sec(".data", 0x1000, 0x3000, 0x200, RW), sec(".text", 0x1000, 0x4000, 0x200, 0x60000000)});
  const std::vector<float> g = run(pe);
  const std::map<int, float> expect = {{10, 1.0f}, {38, -2.0f}, {5, -2.0f}, {31, -1.0f},
                                       {0, -1.0f}, {33, -1.0f}, {39, 1.0f}, {6, 1.0f}};
  EXPECT_EQ(bins(g, 931, 50), expect);
  EXPECT_EQ(g[773 - 770], 2.0f);  // both .text; the unnamed one reads but does not execute
  EXPECT_EQ(g[774 - 770], 1.0f);
}

// Through the parser: names as the parser stores them, a real overlay.
TEST(SectionFeatures, ParsedImage) {
  // The file is 0x800 bytes of image plus a 0x100-byte overlay, 2304 in all. Each section has
  // 0x200 raw bytes, so the largest raw/file ratio is 512/2304.
  PeBuilder b(PeBuilder::PE32);
  b.entry_point(0x2010);
  b.add_section({".TEXT", 0x1000, 0x1000, 0x200, 0x400, RX});
  b.add_section({"ab", 0x1000, 0x2000, 0x200, 0x600, RW});
  b.resize(0x800);
  b.add_overlay(0x100, 0xCC);
  const PEParsed pe = parse_pe(b.data(), b.size());
  ASSERT_TRUE(pe.valid);
  ASSERT_EQ(pe.overlay_size, 0x100u);
  const std::vector<float> g = run(pe, std::vector<uint8_t>(b.data(), b.data() + b.size()));
  EXPECT_EQ(g[0], 2.0f);
  EXPECT_EQ(g[3], 1.0f);
  EXPECT_EQ(g[4], 1.0f);
  // The entry point 0x2010 lies in ab's [0x2000, 0x3000) range, so ab wins even though it is not
  // executable.
  EXPECT_EQ(bins(g, 981, 10), (std::map<int, float>{{5, -1.0f}}));  // "ab" holds the entry point
  EXPECT_EQ(bins(g, 781, 50), (std::map<int, float>{{41, -512.0f}, {5, -512.0f}}));
  EXPECT_EQ(g[991 - 770], 256.0f);
  // The ratio is computed in double and then rounded, so an exact float comparison holds.
  EXPECT_EQ(g[992 - 770], static_cast<float>(256.0 / 2304.0));
  EXPECT_EQ(g[993 - 770], 0.0f);  // constant bytes
  EXPECT_EQ(g[777 - 770], static_cast<float>(512.0 / 2304.0));
}

// Real and hand-made odd images: header codes against the corpus manifest,
// and the invariants that hold for every image whatever its content.
TEST(SectionFeatures, CorpusInvariants) {
  // QV_SHARED_DIR comes from the build; without a corpus directory the test is skipped, not
  // failed.
  const std::filesystem::path shared = QV_SHARED_DIR;
  if (!std::filesystem::is_directory(shared / "corpus")) GTEST_SKIP() << "no shared corpus";

  // name -> (machine column, sections=N or -1)
  std::map<std::string, std::pair<std::string, int>> manifest;
  {
    std::ifstream in(shared / "corpus" / "MANIFEST.tsv");
    std::string line;
    // The first line is the header row.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
      // Short rows are skipped; column 0 is the file name, column 7 the machine and column 8 free
      // text that may hold sections=N.
      if (f.size() < 9) continue;
      const size_t p = f[8].find("sections=");
      // atoi starts just past the nine characters of sections= and stops at the first non-digit;
      // -1 marks a row without a count.
      manifest[f[0]] = {f[7], p == std::string::npos ? -1 : std::atoi(f[8].c_str() + p + 9)};
    }
  }
  const std::map<std::string, float> machine_code = {{"i386", 1.0f}, {"amd64", 32.0f}, {"arm64", 34.0f}};

  int images = 0, checked_codes = 0;
  // Images in corpus-odd are checked only for the invariants below, never against the manifest.
  for (const char* dir : {"corpus", "corpus-odd"}) {
    if (!std::filesystem::is_directory(shared / dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(shared / dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const PEParsed pe = parse_pe(image.data(), image.size());
      std::vector<float> vec(FEATURE_COUNT, 0.0f);
      // The header group runs only for valid images, so the header indexes checked below come from
      // the same vector.
      if (pe.valid) extract_header(pe, group_span<HEADER_GROUP>(FeatureSpan(vec.data(), FEATURE_COUNT)));
      extract_section(image.data(), image.size(), pe, group_span<SECTION_GROUP>(FeatureSpan(vec.data(), FEATURE_COUNT)));
      const std::string name = entry.path().filename().string();
      if (!pe.valid || pe.sections.empty()) {
        // An invalid or sectionless image must leave the whole group zero; ASSERT stops at the
        // first offending index.
        for (int i = 770; i <= 993; ++i) ASSERT_EQ(vec[i], 0.0f) << name << " " << i;
        continue;
      }
      ++images;
      EXPECT_EQ(vec[753], 23117.0f) << name;
      EXPECT_EQ(vec[770], static_cast<float>(pe.sections.size())) << name;
      EXPECT_EQ(vec[776], 0.0f) << name;
      EXPECT_EQ(vec[778], 0.0f) << name;
      EXPECT_EQ(vec[780], 0.0f) << name;
      EXPECT_LE(vec[775], 8.0f) << name;
      int entry_bins = 0;
      for (int i = 981; i <= 990; ++i) {
        if (vec[i] != 0.0f) {
          ++entry_bins;
          EXPECT_EQ(std::fabs(vec[i]), 1.0f) << name;
        }
      }
      // Exactly one entry bin is set, at magnitude 1, whichever selection rule applied.
      EXPECT_EQ(entry_bins, 1) << name;
      EXPECT_EQ(vec[991], static_cast<float>(pe.overlay_size)) << name;
      if (std::string(dir) == "corpus") {
        const auto m = manifest.find(name);
        if (m == manifest.end()) continue;
        const auto code = machine_code.find(m->second.first);
        if (code != machine_code.end()) {
          EXPECT_EQ(vec[701], code->second) << name;
          ++checked_codes;
        }
        if (m->second.second >= 0) {
          EXPECT_EQ(vec[770], static_cast<float>(m->second.second)) << name;
        }
      }
    }
  }
  // Both counts must be positive, so a corpus with no usable images, or no manifest matches,
  // cannot pass silently.
  EXPECT_GT(images, 0);
  EXPECT_GT(checked_codes, 0);
}

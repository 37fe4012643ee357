// The parser's shared helpers and the two accelerators that stand in for
// them on hostile section tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pe/pe_internal.h"
#include "pe/byte_helpers.h"
#include "pe/pe_parser.h"
#include "pe_builder.h"

namespace {

// Only the four fields that decide where an RVA lands in the file are set; every other field keeps
// what default construction gives it.
PESection sec(uint32_t va, uint32_t vs, uint32_t raw, uint32_t ptr) {
  PESection s;
  s.VirtualAddress = va;
  s.VirtualSize = vs;
  s.SizeOfRawData = raw;
  s.PointerToRawData = ptr;
  return s;
}

// A result of 0 means both "no mapping" and "maps to file offset 0", so the "maps to offset 0"
// case cannot be told apart from a miss by value alone.
TEST(RvaToOffset, Cases) {
  struct Case {
    const char* what;
    std::vector<PESection> sections;
    uint64_t size;
    uint32_t rva;
    uint32_t want;
  };
  // The span is max(0x100, 0x200) = 0x200, so RVAs 0x1000..0x11FF map to 0x400..0x5FF: 0x11FF
  // gives 0x400 + 0x1FF = 0x5FF, and 0x1200 is past the span.
  const PESection text = sec(0x1000, 0x100, 0x200, 0x400);
  // The offset must also be below size: 0x5FF fails against size 0x5FF and passes against 0x600.
  // When the first section yields 0x10010, which is not below 0x1000, the next section is tried.
  // In the wrap case 0xFFFFF800 + 0x900 = 2^32 + 0x100, which truncates to 0x100, and that is
  // below 0x10000.
  const std::vector<Case> cases = {
      {"first byte", {text}, 0x1000, 0x1000, 0x400},
      {"span is max(VirtualSize, SizeOfRawData)", {text}, 0x1000, 0x11FF, 0x5FF},
      {"one past the span", {text}, 0x1000, 0x1200, 0},
      {"below the section (headers)", {text}, 0x1000, 0x0FFF, 0},
      {"offset not below size", {text}, 0x5FF, 0x11FF, 0},
      {"offset just below size", {text}, 0x600, 0x11FF, 0x5FF},
      {"later section maps what the first cannot",
       {sec(0x1000, 0x100, 0x200, 0x10000), text}, 0x1000, 0x1010, 0x410},
      {"first qualifying section wins", {text, sec(0x1000, 0x100, 0, 0x800)}, 0x1000, 0x1010,
       0x410},
      {"end passing 2^32 holds nothing", {sec(0xFFFFF000, 0x2000, 0, 0x400)}, 0x10000, 0xFFFFF010,
       0},
      {"end exactly 2^32 holds nothing", {sec(0xFFFFF000, 0x1000, 0, 0x400)}, 0x10000,
       0xFFFFF010, 0},
      {"offset wraps modulo 2^32", {sec(0x1000, 0x2000, 0, 0xFFFFF800)}, 0x10000, 0x1900, 0x100},
      {"maps to offset 0", {sec(0x1000, 0x100, 0, 0)}, 0x1000, 0x1000, 0},
      {"no sections", {}, 0x1000, 0x1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PEParsed pe;
    pe.sections = c.sections;
    // Each case gets a fresh parse record that holds only the section list.
    EXPECT_EQ(rva_to_offset(pe, c.rva, c.size), c.want);
  }
}

// RvaMap must agree with rva_to_offset everywhere, on section lists long
// enough to take its indexed road, including wrapping ends and pointers.
TEST(RvaMap, AgreesWithRvaToOffset) {
  // A fixed seed makes a failing round reproducible from its printed round number.
  std::mt19937_64 rng(12345);
  // One pick in five is a raw 32-bit value, one lies within 0x3000 of 0xFFFFFFFF, one is 0, and
  // two lie below small_max. This makes ends that wrap and zero fields common.
  auto pick32 = [&](uint32_t small_max) -> uint32_t {
    switch (rng() % 5) {
      case 0: return static_cast<uint32_t>(rng());
      case 1: return 0xFFFFFFFFu - static_cast<uint32_t>(rng() % 0x3000);
      case 2: return 0;
      default: return static_cast<uint32_t>(rng() % small_max);
    }
  };
  for (int round = 0; round < 200; ++round) {
    PEParsed pe;
    const int n = 17 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i)
      pe.sections.push_back(
          sec(pick32(0x40000), pick32(0x8000), pick32(0x8000), pick32(0x20000)));
    // Two of the sizes, 2^32 - 1 and 2^32, sit at and just past the 32-bit range, where the
    // offset-below-size test stops cutting.
    const uint64_t sizes[] = {0x100, 0x10000, 0x30000, 0xFFFFFFFFull, 0x100000000ull};
    const uint64_t size = sizes[rng() % 5];
    RvaMap map(pe, size);
    std::vector<uint32_t> probes;
    // Probes sit at each section's start, at both possible ends, and at the RVA whose offset would
    // equal size. Each is taken plus 0, plus 1 and plus 0xFFFFFFFF, which is minus 1 modulo 2^32.
    for (const PESection& s : pe.sections) {
      for (uint32_t base : {s.VirtualAddress, s.VirtualAddress + s.VirtualSize,
                            s.VirtualAddress + s.SizeOfRawData,
                            static_cast<uint32_t>(s.VirtualAddress + size - s.PointerToRawData)})
        for (uint32_t d : {0u, 1u, 0xFFFFFFFFu}) probes.push_back(base + d);
    }
    // Random probes cover RVAs that fall between sections.
    for (int i = 0; i < 500; ++i) probes.push_back(pick32(0x50000));
    for (uint32_t rva : probes)
      ASSERT_EQ(map.map(rva), rva_to_offset(pe, rva, size))
          << "round " << round << " rva " << rva << " size " << size;
  }
}

TEST(ReadCstring, Cases) {
  // The 400-byte image holds "abc", a NUL, then "def" followed by 'x' up to a final 'z', so reads
  // can stop on a NUL, on max_len or on the image end.
  std::vector<uint8_t> img(400, 'x');
  std::memcpy(img.data(), "abc\0def", 7);
  img[399] = 'z';
  struct Case {
    uint64_t size, off, max_len;
    std::string want;
  };
  // Offsets at or past 400, including 2^64 - 1, must yield an empty string. Offset 3 lands on the
  // NUL itself and gives "".
  const std::vector<Case> cases = {
      {400, 0, 256, "abc"},
      {400, 3, 256, ""},
      {400, 4, 256, std::string("defxxx") + std::string(250, 'x').substr(0, 250)},
      {400, 400, 256, ""},
      {400, 401, 256, ""},
      {400, ~0ull, 256, ""},
      {400, 395, 256, "xxxxz"},  // runs to the end of the image
      {400, 4, 2, "de"},
      {400, 1, 1, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    // Each wanted string is cut to max_len here, so a case can write out more than the limit
    // allows. For offset 4 this leaves "def" plus 253 'x'.
    EXPECT_EQ(read_cstring(img.data(), c.size, c.off, c.max_len), c.want.substr(0, c.max_len));
  }
  // 300 non-NUL bytes read 256 at a time; bytes are copied unchanged.
  std::vector<uint8_t> hi(300, 0xC1);
  hi[0] = 'A';
  const std::string s = read_cstring(hi.data(), hi.size(), 0, 256);
  ASSERT_EQ(s.size(), 256u);
  EXPECT_EQ(s[0], 'A');
  EXPECT_EQ(static_cast<uint8_t>(s[255]), 0xC1);
}

TEST(CalcEntropy, KnownValues) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // With 256 distinct bytes each seen once, p = 1/256 and each term is 1/256 * 8, so the sum is
  // exactly 8. A single repeated value or one byte gives 0, and {0, 1} gives 1.
  EXPECT_EQ(calc_entropy(all.data(), all.size()), 8.0);
  const std::vector<uint8_t> same(5000, 0x41);
  EXPECT_EQ(calc_entropy(same.data(), same.size()), 0.0);
  EXPECT_EQ(calc_entropy(same.data(), 1), 0.0);
  const uint8_t two[] = {0, 1};
  EXPECT_EQ(calc_entropy(two, 2), 1.0);
  EXPECT_EQ(calc_entropy(nullptr, 0), 0.0);
  // Terms summed in increasing byte value: compare with that order spelled out.
  std::vector<uint8_t> mix(10007);
  // Values (i*i) % 251 + i % 3 fall in 0..252 with uneven counts, so the sum has many differing
  // terms and exact equality depends on their order.
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<uint8_t>((i * i) % 251 + (i % 3));
  uint64_t counts[256] = {};
  for (uint8_t b : mix) ++counts[b];
  double h = 0.0;
  for (int b = 0; b < 256; ++b) {
    if (!counts[b]) continue;
    const double p = static_cast<double>(counts[b]) / static_cast<double>(mix.size());
    h = h - p * std::log2(p);
  }
  EXPECT_EQ(calc_entropy(mix.data(), mix.size()), h);
}

TEST(ByteCountIndex, RangeCountsMatchDirectCounts) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> img(1000003);
  // About one byte in seven is random and the rest are 0..4, so a few counters grow large while
  // most stay small.
  for (auto& b : img) b = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : rng() % 5);
  const ByteCountIndex index(img.data(), img.size());
  const uint64_t B = ByteCountIndex::kBlock;
  // The fixed ranges start and end on block edges, one byte off them and half a block in. They
  // also cover the tail and a one-byte range.
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, img.size()}, {1, img.size()}, {0, 2 * B}, {B - 1, 3 * B + 1}, {B / 2, B / 2 + 2 * B},
      {B / 2 + 1, 5 * B - B / 2 + 1}, {img.size() - 2 * B - 3, img.size()}, {7, 8}};
  for (int i = 0; i < 2000; ++i) {
    const uint64_t a = rng() % img.size();
    // One length in four stays under three blocks and the rest may run to the end; the end is then
    // clamped to the image size.
    const uint64_t len = rng() % 4 == 0 ? rng() % (3 * B) : rng() % (img.size() - a + 1);
    ranges.push_back({a, std::min<uint64_t>(img.size(), a + len)});
  }
  for (const auto& [a, e] : ranges) {
    uint64_t got[256] = {}, want[256] = {};
    index.range_counts(a, e, got);
    for (uint64_t i = a; i < e; ++i) ++want[img[i]];
    ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << a << ".." << e;
  }
}

TEST(TolowerStr, OnlyAsciiLettersChange) {
  EXPECT_EQ(tolower_str("KERNEL32.DLL"), "kernel32.dll");
  // '@' and '[' sit just outside 'A'..'Z', and '`' and '{' just outside 'a'..'z', so only the four
  // letters change.
  EXPECT_EQ(tolower_str("@[`{AZaz09"), "@[`{azaz09");
  EXPECT_EQ(tolower_str(std::string("\xC4\xD6\x80\xFF", 4)), std::string("\xC4\xD6\x80\xFF", 4));
  // An embedded NUL does not end the conversion; the letter after it is lowered too.
  EXPECT_EQ(tolower_str(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(tolower_str(""), "");
}

// A signature needs at least five directory entries (SECURITY is index 4), a nonzero offset and
// size, certificate type 2 at offset + 6, and both the 8-byte header and offset + Size inside the
// image. For 0xFFFFFFF8 + 0x10 the 32-bit sum wraps to 8.
TEST(HasAuthenticodeSignature, Cases) {
  struct Case {
    const char* what;
    uint32_t nrva;
    uint32_t off, size;   // SECURITY entry
    uint64_t image_size;  // image cut to this size
    uint16_t type;
    bool want;
  };
  const std::vector<Case> cases = {
      {"header ends at the image end", 16, 0x800, 8, 0x808, 2, true},
      {"larger table inside the image", 16, 0x800, 0x100, 0x900, 2, true},
      {"Size runs past the end", 16, 0x800, 0x101, 0x900, 2, false},
      {"Size 8 but only 7 bytes there", 16, 0x800, 8, 0x807, 2, false},
      {"Size 4: header would pass the end", 16, 0x800, 4, 0x804, 2, false},
      {"Size 4 with the header inside", 16, 0x800, 4, 0x900, 2, true},
      {"type 1", 16, 0x800, 8, 0x808, 1, false},
      {"type 0x102", 16, 0x800, 8, 0x808, 0x102, false},
      {"NumberOfRvaAndSizes 4", 4, 0x800, 8, 0x808, 2, false},
      {"NumberOfRvaAndSizes 5", 5, 0x800, 8, 0x808, 2, true},
      {"offset 0", 16, 0, 8, 0x808, 2, false},
      {"size 0", 16, 0x800, 0, 0x808, 2, false},
      {"offset + size wraps 32 bits", 16, 0xFFFFFFF8, 0x10, 0x808, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b;
    b.resize(0x1000);
    // The type is written only when the offset falls inside the 0x1000-byte buffer. The later
    // resize may then cut the image short of the header.
    if (c.off != 0 && c.off < 0x1000) b.poke16(uint64_t(c.off) + 6, c.type);
    b.data_dir(4, c.off, c.size);
    b.number_of_rva_and_sizes(c.nrva);
    b.resize(c.image_size);
    const PEParsed pe = parse_pe(b.data(), b.size());
    ASSERT_TRUE(pe.valid);
    EXPECT_EQ(has_authenticode_signature(b.data(), b.size(), pe), c.want);
  }
  // A record that is not valid never has one, whatever the bytes say.
  PeBuilder b;
  b.add_certificate(0x800, 8);
  PEParsed pe = parse_pe(b.data(), b.size());
  ASSERT_TRUE(has_authenticode_signature(b.data(), b.size(), pe));
  pe.valid = false;
  EXPECT_FALSE(has_authenticode_signature(b.data(), b.size(), pe));
}

}  // namespace

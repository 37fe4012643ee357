// Rich-header bins were computed independently with a short Python
// implementation of the published MurmurHash3_x86_32 (seed 0), bin =
// |h as int32| mod 32, over the decimal comp-id ("-" marks a negative h):
//   "0"           0xd271c07f -  bin 1
//   "259"         0x107658d2    bin 18
//   "7299"        0xb37ff6ae -  bin 18
//   "65536"       0x186ed3d5    bin 21
//   "4294967295"  0xc6e1ab17 -  bin 9
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "features/feature_steps.h"
#include "features/features.h"
#include "group_check.h"
#include "pe_builder.h"

namespace {

// These are the exclusive ends and starts of the feature groups checked below. The data
// directories span 2405..2438. The Rich group spans 2439..2471, with a count at 2439 and 32 hash
// bins starting at RICH_BINS_AT. The Authenticode group spans 2472..2479.
constexpr int DATADIR_END = 2439;
constexpr int RICH_BINS_AT = 2440;
constexpr int RICH_END = 2472;
constexpr int AUTH_END = 2480;

}  // namespace

// The first min(NumberOfRvaAndSizes, 16) directories are counted. Each one writes its Size and
// VirtualAddress as floats at 2405 + 2i and 2406 + 2i. For example, directory 4 lands at 2413 and
// 2414. An invalid record, or one with zero directories, expects no entries.
TEST(DataDirectoryFeatures, SizesAddressesAndRelocationFlag) {
  struct Case {
    const char* what;
    bool valid;
    uint32_t number_of_rva_and_sizes;
    std::map<int, float> expected;  // over 2405..2438
  };
  // Every directory i holds Size 0x100 + i and VirtualAddress 0x1000 * (i + 1),
  // except the ones changed below.
  auto dirs = [] {
    std::array<PEDataDirectory, 16> d{};
    for (uint32_t i = 0; i < 16; ++i) d[i] = {0x1000 * (i + 1), 0x100 + i};
    d[2] = {0xFFFFFFFFu, 16777217u};  // round to nearest: 2^32 and 2^24
    d[3] = {0x01000003u, 0x01000001u};  // ties to even: 0x01000004 and 0x01000000
    return d;
  }();
  auto filled = [&](uint32_t k, bool reloc) {
    std::map<int, float> m;
    for (uint32_t i = 0; i < k; ++i) {
      m[2405 + 2 * i] = static_cast<float>(dirs[i].Size);
      m[2406 + 2 * i] = static_cast<float>(dirs[i].VirtualAddress);
    }
    // Directories 2 and 3 get their rounded values written out rather than cast. They are zeroed
    // when k leaves them out. As a result, 2409..2412 do not rely on the same conversion the
    // extractor performs.
    m[2409] = k > 2 ? 16777216.0f : 0.0f;
    m[2410] = k > 2 ? 4294967296.0f : 0.0f;
    m[2411] = k > 3 ? 16777216.0f : 0.0f;
    m[2412] = k > 3 ? 16777220.0f : 0.0f;
    // 2437 is set only when directory 5 is among the counted ones. With k = 5 only indices 0..4
    // are counted, so it stays off.
    if (reloc) m[2437] = 1.0f;
    return m;
  };
  // A count above 16, such as 0xFFFFFFFF, is limited to the sixteen stored entries.
  const std::vector<Case> cases = {
      {"invalid record", false, 16, {}},
      {"no directories", true, 0, {}},
      {"three directories", true, 3, filled(3, false)},
      {"five: BASERELOC not counted", true, 5, filled(5, false)},
      {"six: BASERELOC counted", true, 6, filled(6, true)},
      {"all sixteen", true, 16, filled(16, true)},
      {"more than sixteen", true, 0xFFFFFFFFu, filled(16, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PEParsed pe;
    pe.valid = c.valid;
    pe.NumberOfRvaAndSizes = c.number_of_rva_and_sizes;
    pe.data_directories = dirs;
    std::vector<float> v = sentinel_vector();
    // The extractor is handed only the DATADIR_GROUP slice of a sentinel-filled vector.
    // expect_group then checks the group's range against the map.
    extract_datadirectories(pe, group_span<DATADIR_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
    expect_group(v, 2405, DATADIR_END, c.expected);
  }

  // A zero BASERELOC Size clears the flag.
  PEParsed pe;
  pe.valid = true;
  pe.NumberOfRvaAndSizes = 16;
  // Every other directory is zero here, so only the address 0x5000 = 20480 appears, at 2406 + 2 *
  // 5 = 2416.
  pe.data_directories[5] = {0x5000, 0};
  std::vector<float> v = sentinel_vector();
  extract_datadirectories(pe, group_span<DATADIR_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
  expect_group(v, 2405, DATADIR_END, {{2416, 20480.0f}});
}

// Entries are read as (comp-id, count) pairs, and 2439 counts the pairs. Each pair adds its count,
// with the sign of its hash, into RICH_BINS_AT plus the bin from the file header. For example,
// {259, 10, 7299, 4} gives +10 and -4 in bin 18, which leaves 6. In the "comp-id as unsigned"
// case, 16777217 rounds to 16777216 and lands negative in bin 9.
TEST(RichHeaderFeatures, PairsHashedWithSignedWeights) {
  struct Case {
    const char* what;
    bool valid;
    std::vector<uint32_t> entries;
    std::map<int, float> expected;  // over 2439..2471
  };
  const std::vector<Case> cases = {
      {"no entries", true, {}, {}},
      {"invalid record", false, {65536, 3}, {}},
      {"a single value makes no pair", true, {65536}, {}},
      {"odd count: the last value is ignored; comp-id 0 is the key \"0\"",
       true,
       {65536, 3, 0, 7, 99},
       {{2439, 2.0f}, {RICH_BINS_AT + 21, 3.0f}, {RICH_BINS_AT + 1, -7.0f}}},
      {"opposite signs in one bin", true, {259, 10, 7299, 4}, {{2439, 2.0f}, {RICH_BINS_AT + 18, 6.0f}}},
      {"count 0 changes nothing", true, {65536, 0}, {{2439, 1.0f}}},
      {"comp-id as unsigned; count rounded to float",
       true,
       {0xFFFFFFFFu, 16777217u},
       {{2439, 1.0f}, {RICH_BINS_AT + 9, -16777216.0f}}},
      // Single-precision sums in list order: 2^24 + 1 rounds back to 2^24
      // each time, while 1 + 1 + 2^24 is exact.
      {"big weight first",
       true,
       {65536, 16777216u, 65536, 1, 65536, 1},
       {{2439, 3.0f}, {RICH_BINS_AT + 21, 16777216.0f}}},
      {"small weights first",
       true,
       {65536, 1, 65536, 1, 65536, 16777216u},
       {{2439, 3.0f}, {RICH_BINS_AT + 21, 16777218.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PEParsed pe;
    pe.valid = c.valid;
    pe.rich_entries = c.entries;
    std::vector<float> v = sentinel_vector();
    extract_richheader(pe, group_span<RICH_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
    expect_group(v, 2439, RICH_END, c.expected);
  }
}

// The certificate directory (index 4) is read as a file offset. The 8-byte header there holds
// dwLength in bytes 0..3 and the type in bytes 6..7, and the blob after it is scanned. In the
// table, 2476 is set for a type other than 2 or for a header cut by the image end. 2477 counts
// four-byte headers with lengths from 201 to 9999. 2475 is 1 when the nine OID bytes are absent.
TEST(AuthenticodeFeatures, ValueTable) {
  constexpr uint64_t IMAGE = 0x200;
  constexpr uint32_t CERT = 0x100;  // certificate offset
  constexpr uint64_t BLOB = CERT + 8;
  const std::vector<uint8_t> OID = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x06};
  const std::vector<uint8_t> SEQ_201 = {0x30, 0x82, 0x00, 0xC9};
  const std::vector<uint8_t> SEQ_9999 = {0x30, 0x82, 0x27, 0x0F};

  struct Case {
    const char* what;
    bool valid = true;
    uint32_t number_of_rva_and_sizes = 16;
    uint32_t va = CERT;
    uint32_t size = IMAGE - CERT;
    uint32_t dw_length = IMAGE - CERT;
    uint16_t type = 2;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> bytes = {};  // at image offsets
    std::array<float, 4> expected;  // 2472, 2475, 2476, 2477
  };
  // By default the table sits at 0x100 and its size and dwLength reach exactly to the image end
  // 0x200. This leaves a zero blob of 0xF8 bytes of type 2. In the wrap case, 0xFFFFFF00 + 0x200
  // overflows 32 bits and the table is ignored.
  const std::vector<Case> cases = {
      {.what = "invalid record", .valid = false, .expected = {0, 0, 0, 0}},
      {.what = "four directories only", .number_of_rva_and_sizes = 4, .expected = {0, 0, 0, 0}},
      {.what = "offset 0", .va = 0, .expected = {0, 0, 0, 0}},
      {.what = "size 0", .size = 0, .expected = {0, 0, 0, 0}},
      {.what = "table one byte past the end", .size = IMAGE - CERT + 1, .expected = {0, 0, 0, 0}},
      {.what = "offset plus size wraps in 32 bits", .va = 0xFFFFFF00u, .size = 0x200,
       .expected = {0, 0, 0, 0}},
      {.what = "type 1", .type = 1, .expected = {0, 0, 1, 0}},
      {.what = "header cut by the image end", .va = IMAGE - 4, .size = 4,
       .expected = {0, 0, 1, 0}},
      {.what = "dwLength 8: empty blob", .dw_length = 8, .expected = {1, 1, 0, 0}},
      {.what = "c = 0, countersigner found", .bytes = {{BLOB + 20, OID}},
       .expected = {1, 0, 0, 0}},
      {.what = "c = 0, countersigner absent", .expected = {1, 1, 0, 0}},
      {.what = "lengths 200 and 10000 are not counted; 201 and 9999 are",
       .bytes = {{BLOB + 0, {0x30, 0x82, 0x00, 0xC8}}, {BLOB + 10, SEQ_201},
                 {BLOB + 20, {0x30, 0x82, 0x27, 0x10}}, {BLOB + 30, SEQ_9999},
                 {BLOB + 40, OID}},
       .expected = {2, 0, 0, 2}},
      {.what = "nested headers each count",
       .bytes = {{BLOB + 0, {0x30, 0x82, 0x01, 0x00, 0x30, 0x82, 0x00, 0xF0}}},
       .expected = {2, 1, 0, 2}},
      {.what = "9-byte blob with a header at 0", .dw_length = 17, .bytes = {{BLOB, SEQ_201}},
       .expected = {1, 1, 0, 1}},
      // Blob of 30 bytes: headers at 25 (L - 5) counts, at 26 (L - 4) not;
      // the OID at 20 (L - 10) is found, at 21 (the last nine bytes) not.
      {.what = "header at L - 5 counts", .dw_length = 38, .bytes = {{BLOB + 25, SEQ_201}},
       .expected = {1, 1, 0, 1}},
      {.what = "header at L - 4 does not", .dw_length = 38, .bytes = {{BLOB + 26, SEQ_201}},
       .expected = {1, 1, 0, 0}},
      {.what = "OID at L - 10 is found", .dw_length = 38, .bytes = {{BLOB + 20, OID}},
       .expected = {1, 0, 0, 0}},
      {.what = "OID in the last nine bytes is not", .dw_length = 38, .bytes = {{BLOB + 21, OID}},
       .expected = {1, 1, 0, 0}},
      {.what = "dwLength beyond the image is cut at the image end", .dw_length = 0x10000,
       .bytes = {{IMAGE - 5, SEQ_201}}, .expected = {1, 1, 0, 1}},
      {.what = "dwLength 0 scans the rest of the image", .size = 8, .dw_length = 0,
       .bytes = {{IMAGE - 5, SEQ_201}, {IMAGE - 10, SEQ_9999}, {IMAGE - 19, OID}},
       .expected = {2, 0, 0, 2}},
      {.what = "dwLength 4 wraps and scans the rest of the image", .size = 8, .dw_length = 4,
       .bytes = {{IMAGE - 14, SEQ_9999}, {IMAGE - 9, OID}},
       .expected = {1, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image(IMAGE, 0);
    // The header is written only when all eight bytes fit, with dwLength little-endian at va and
    // the type at va + 6. Otherwise, if va is still inside the image, only one byte is set.
    if (uint64_t(c.va) + 8 <= IMAGE) {
      for (int i = 0; i < 4; ++i) image[c.va + i] = static_cast<uint8_t>(c.dw_length >> (8 * i));
      image[c.va + 6] = static_cast<uint8_t>(c.type);
      image[c.va + 7] = static_cast<uint8_t>(c.type >> 8);
    } else if (c.va < IMAGE) {
      image[c.va] = 0x20;  // a stray dwLength byte; the header does not fit
    }
    // Case bytes are copied after the header, at absolute image offsets, so they win where the two
    // overlap.
    for (const auto& [off, b] : c.bytes) std::copy(b.begin(), b.end(), image.begin() + off);

    PEParsed pe;
    pe.valid = c.valid;
    pe.NumberOfRvaAndSizes = c.number_of_rva_and_sizes;
    pe.data_directories[4] = {c.va, c.size};
    std::vector<float> v = sentinel_vector();
    extract_authenticode(image.data(), image.size(), pe, group_span<AUTHENTICODE_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
    expect_group(v, 2472, AUTH_END,
                 {{2472, c.expected[0]}, {2475, c.expected[1]}, {2476, c.expected[2]},
                  {2477, c.expected[3]}});
  }
}

// End to end: a signed PE32+ image with a Rich header, through the parser.
TEST(DirectoryFeatures, ThroughParser) {
  // The image gets the same Rich pairs as the table case, one section, padding to 0x600 and a
  // certificate table there. Its blob at 0x608 starts with a header for length 201. Directory 5 is
  // also filled in.
  PeBuilder b(PeBuilder::PE32PLUS);
  b.add_rich(0x80, 0x1234abcd, {65536, 3, 0, 7});
  b.add_section({".text", 0x1000, 0x1000, 0x200, 0x400, 0x60000020});
  b.resize(0x600);
  b.add_certificate(0x600, 0x40);
  b.poke_bytes(0x608, {0x30, 0x82, 0x00, 0xC9});
  b.data_dir(5, 0x3000, 0x0C);
  const PEParsed pe = parse_pe(b.data(), b.size());
  ASSERT_TRUE(pe.valid);
  ASSERT_EQ(pe.rich_entries, (std::vector<uint32_t>{65536, 3, 0, 7}));

  std::vector<float> v = sentinel_vector();
  extract_datadirectories(pe, group_span<DATADIR_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
  // Directory 4 shows the certificate as Size 64 at 1536, and directory 5 shows Size 12 at 12288.
  // Directory 5's nonzero size also sets 2437.
  expect_group(v, 2405, DATADIR_END,
               {{2413, 64.0f}, {2414, 1536.0f}, {2415, 12.0f}, {2416, 12288.0f}, {2437, 1.0f}});
  v = sentinel_vector();
  extract_richheader(pe, group_span<RICH_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
  // The parsed pairs match the table case, so the count and bins match too.
  expect_group(v, 2439, RICH_END,
               {{2439, 2.0f}, {RICH_BINS_AT + 21, 3.0f}, {RICH_BINS_AT + 1, -7.0f}});
  v = sentinel_vector();
  extract_authenticode(b.data(), b.size(), pe, group_span<AUTHENTICODE_GROUP>(FeatureSpan(v.data(), FEATURE_COUNT)));
  // The blob holds one counted header and no OID, so 2472, 2475 and 2477 are each 1.
  expect_group(v, 2472, AUTH_END, {{2472, 1.0f}, {2475, 1.0f}, {2477, 1.0f}});
}

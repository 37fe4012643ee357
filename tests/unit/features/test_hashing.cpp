#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "features/hashing.h"

namespace {

// Expected hashes come from a separate Python rendering of the published
// MurmurHash3_x86_32, itself checked against the widely published vectors
// ("" seed 1, "hello", "test", the quick-brown-fox line). The signed-tail
// column is what a hash reading tail bytes as signed char would give; it
// must NOT match.
struct HashCase {
  std::string key;
  uint32_t seed;
  uint32_t hash;
};

const HashCase kHashCases[] = {
    {"", 0, 0x00000000},
    {"", 1, 0x514E28B7},
    {"hello", 0, 0x248BFA47},
    {"test", 0, 0xBA6BD213},
    {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
    // No tail and the three tail lengths.
    {"abcd", 0, 0x43ED676A},
    {"a", 0, 0x3C2569B2},
    {"ab", 0, 0x9BBFD75F},
    {"abc", 0, 0xB3DD93FA},
    {".text", 0, 0x82F3C2A3},
    {".rdata", 0, 0x7DBC1DDE},
    {".reloc:", 0, 0xBC19F398},
    // NUL bytes take part.
    {std::string("a\0b", 3), 0, 0x6F8CC6A6},
};

// Tail bytes >= 0x80: (unsigned-tail hash, signed-tail hash).
struct HighTailCase {
  std::string key;
  uint32_t hash;
  uint32_t signed_tail_hash;
};

const HighTailCase kHighTail[] = {
    {"\x80", 0x0FEB9E1D, 0x23D118D9},
    {"\xff\xfe", 0x96C86850, 0x236CFA6A},
    {"\xe9\x80\xff", 0x90B944E7, 0x6CB6F3BB},
    {"abcd\xe9", 0x21376158, 0x86F3E328},
    {"abcd\x80\xff", 0xE6859963, 0x4716B462},
    {"abcd\xe9\x80\xff", 0xD7B8DD43, 0xB000311E},
};

// Found by brute force over 7-character strings of [a-z0-9_.]: both hash to
// 0x80000000, i.e. h = -2^31.
const char* const kMinHashKeys[] = {"eb0fxuv", "h4z4yy3"};

std::map<int, float> nonzero(const std::vector<float>& bins) {
  std::map<int, float> m;
  for (size_t i = 0; i < bins.size(); ++i)
    if (bins[i] != 0.0f) m[static_cast<int>(i)] = bins[i];
  return m;
}

}  // namespace

TEST(Murmur3, KnownVectors) {
  for (const HashCase& c : kHashCases) {
    EXPECT_EQ(murmurhash3_x86_32(c.key.data(), static_cast<int32_t>(c.key.size()), c.seed), c.hash)
        << "key size " << c.key.size() << " seed " << c.seed;
    if (c.seed == 0) {
      EXPECT_EQ(murmurhash3_x86_32(c.key), c.hash);
    }
  }
}

TEST(Murmur3, TailBytesAreUnsigned) {
  for (const HighTailCase& c : kHighTail) {
    const uint32_t h = murmurhash3_x86_32(c.key);
    EXPECT_EQ(h, c.hash) << "key size " << c.key.size();
    EXPECT_NE(h, c.signed_tail_hash);
  }
}

TEST(Murmur3, MinimumSignedHash) {
  for (const char* k : kMinHashKeys) EXPECT_EQ(murmurhash3_x86_32(std::string(k)), 0x80000000u) << k;
}

TEST(HashBin, MagnitudeModuloCount) {
  struct {
    uint32_t hash, n, bin;
  } cases[] = {
      {0x80000000u, 50, 48},  // |-2^31| = 2^31, not clamped or negative
      {0x80000000u, 10, 8},
      {0x80000000u, 1024, 0},
      {0x80000000u, 128, 0},
      {0xFFFFFFFFu, 50, 1},  // h = -1
      {0x9BBFD75Fu, 50, 5},  // h = -1681926305
      {0x7FFFFFFFu, 50, 47},
      {0x82F3C2A3u, 10, 1},
      {0x43ED676Au, 50, 28},
      {0u, 50, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_bin(c.hash, c.n), c.bin) << std::hex << c.hash << " n " << std::dec << c.n;
  EXPECT_TRUE(hash_negative(0x80000000u));
  EXPECT_TRUE(hash_negative(0xFFFFFFFFu));
  EXPECT_FALSE(hash_negative(0u));
  EXPECT_FALSE(hash_negative(0x7FFFFFFFu));
}

TEST(FeatureHasher, TransformStrings) {
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    int32_t n;
    bool alt;
    std::map<int, float> expect;  // nonzero bins
  };
  const Case cases[] = {
      {"empty list", {}, 50, true, {}},
      {"empty string signed", {""}, 50, true, {{0, 1.0f}}},
      {"empty string unsigned", {""}, 10, false, {{0, 1.0f}}},
      {"negative h signed", {".text"}, 50, true, {{41, -1.0f}}},
      {"negative h unsigned", {".text"}, 50, false, {{41, 1.0f}}},
      {"twice, negative", {".text", ".text"}, 10, true, {{1, -2.0f}}},
      {"twice, positive", {"abcd", "abcd"}, 50, true, {{28, 2.0f}}},
      {"-2^31 with 50", {kMinHashKeys[0]}, 50, true, {{48, -1.0f}}},
      {"-2^31 with 10", {kMinHashKeys[1]}, 10, true, {{8, -1.0f}}},
      {"-2^31 with 64", {kMinHashKeys[0]}, 64, true, {{0, -1.0f}}},
      {"-2^31 unsigned", {kMinHashKeys[0]}, 50, false, {{48, 1.0f}}},
      // 'abc' (-) and '.rdata' (+) share bin 4 of 10 and cancel.
      {"signs cancel", {"abc", ".rdata", "abcd"}, 10, true, {{8, 1.0f}}},
      {"high tail byte", {"\xff\xfe"}, 50, true, {{42, -1.0f}}},
  };
  for (const Case& c : cases) {
    const FeatureHasher fh(c.n, c.alt);
    const std::vector<float> bins = fh.transform_strings(c.strings);
    ASSERT_EQ(bins.size(), static_cast<size_t>(c.n)) << c.what;
    EXPECT_EQ(nonzero(bins), c.expect) << c.what;
  }
}

// The vector driver and the raw-byte groups: general values, byte histogram
// and byte-entropy histogram, checked bit for bit against literal
// re-computations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "features/feature_steps.h"
#include "features/features.h"
#include "pe/byte_helpers.h"
#include "pe/pe_parser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the whole driver on img, writing into a zero-filled vector of FEATURE_COUNT floats.
std::vector<float> features_of(const Bytes& img) {
  std::vector<float> v(FEATURE_COUNT, 0.0f);
  extract_all_features(img.data(), img.size(), v.data());
  return v;
}

// Deterministic for a given seed; a modulo below 256 narrows the values, so modulo 2 gives only 0
// and 1.
Bytes random_bytes(size_t n, uint32_t seed, int modulo = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % modulo);
  return b;
}

// Compares representations, so -0.0 differs from 0.0 and identical NaNs match; this is stricter
// than ==.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The byte-entropy histogram exactly as defined: double counters, each
// window counted from scratch.
std::vector<float> ref_byteentropy(const Bytes& d) {
  std::vector<float> out(256, 0.0f);
  const uint64_t size = d.size();
  // An empty image gives all zeros instead of dividing by a zero total.
  if (size == 0) return out;
  double m[16][16] = {};
  // Counts the high nibble of each byte in the window and takes the entropy H of the 16 counts in
  // bits (0 to 4). The counts are then added to row int(4H), clamped to 0..15.
  auto add_window = [&](const uint8_t* p, uint64_t len, bool whole) {
    double c[16] = {};
    for (uint64_t i = 0; i < len; ++i) c[p[i] >> 4] += 1.0;
    double h = 0.0;
    for (int n = 0; n < 16; ++n) {
      if (c[n] > 0) {
        // A whole short image divides by its own size, while a full window multiplies by 1/2048.
        // For example, 1024 each of two nibbles gives q = 0.5 twice, so H = 1 and the row is 4.
        const double q = whole ? c[n] / static_cast<double>(size) : c[n] * (1.0 / 2048.0);
        h = h - std::log2(q) * q;
      }
    }
    // Truncates toward zero; H = 4 gives 16, which is clamped to row 15.
    int r = static_cast<int>(4.0 * h);
    r = r < 0 ? 0 : (r > 15 ? 15 : r);
    for (int n = 0; n < 16; ++n) m[r][n] += c[n];
  };
  // Up to 2047 bytes form one window over everything. Longer images use 2048-byte windows starting
  // every 1024 bytes, and a shorter tail is not counted: 3071 bytes have one window, 3072 have
  // two.
  if (size <= 2047) {
    add_window(d.data(), size, true);
  } else {
    for (uint64_t w = 0; w + 2048 <= size; w += 1024) add_window(d.data() + w, 2048, false);
  }
  // Divides by the total of all counts so the 256 values sum to 1.
  double s = 0.0;
  for (auto& row : m)
    for (double x : row) s += x;
  for (int r = 0; r < 16; ++r)
    for (int n = 0; n < 16; ++n) out[16 * r + n] = static_cast<float>(m[r][n] / s);
  return out;
}

std::vector<float> byteentropy_of(const Bytes& img) {
  std::vector<float> out(258, -1.0f);
  // A -1 guard sits on each side of the 256 slots, so any write outside the group changes a guard.
  extract_byteentropy(img.data(), img.size(), GroupSpan<BYTEENTROPY_GROUP>(out.data() + 1, BYTEENTROPY_GROUP.size));
  EXPECT_EQ(out.front(), -1.0f);
  EXPECT_EQ(out.back(), -1.0f);
  return std::vector<float>(out.begin() + 1, out.end() - 1);
}

// The row is the entropy bin and the nibble is the high four bits of a byte.
float be(const std::vector<float>& g, int row, int nibble) { return g[16 * row + nibble]; }

TEST(RawBytes, EmptyImageIsAllZero) {
  std::vector<float> v(FEATURE_COUNT, 7.0f);
  // A null pointer with size 0 must still overwrite every slot with zero, replacing the 7.0 fill.
  extract_all_features(nullptr, 0, v.data());
  for (size_t i = 0; i < FEATURE_COUNT; ++i) ASSERT_EQ(v[i], 0.0f) << i;
}

TEST(RawBytes, OneByteImage) {
  const std::vector<float> v = features_of({0x4D});
  // Size 1, entropy 0, validity 0, then leading bytes 77, 0, 0, 0.
  const float general[7] = {1, 0, 0, 77, 0, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], general[i]) << i;
  for (int b = 0; b < 256; ++b) EXPECT_EQ(v[7 + b], b == 77 ? 1.0f : 0.0f) << b;
  // 0x4D has high nibble 4 and the window's entropy is 0, so row 0, nibble 4 holds everything:
  // index 263 + 4.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(v[263 + i], i == 4 ? 1.0f : 0.0f) << i;
  for (size_t i = 519; i < FEATURE_COUNT; ++i) ASSERT_EQ(v[i], 0.0f) << i;
}

TEST(RawBytes, GeneralLeadingBytes) {
  const struct {
    Bytes img;
    float b[4];
  } cases[] = {
      {{0x4D, 0x5A}, {77, 90, 0, 0}},
      {{1, 2, 3}, {1, 2, 3, 0}},
      {{0xFF, 0xFE, 0xFD, 0xFC, 0xFB}, {255, 254, 253, 252}},
  };
  for (const auto& c : cases) {
    float out[7];
    // Passing true shows the third value is the given validity flag, not something derived from
    // the bytes.
    extract_general(c.img.data(), c.img.size(), true, out);
    EXPECT_EQ(out[0], static_cast<float>(c.img.size()));
    EXPECT_EQ(out[2], 1.0f);
    // Leading bytes past the end of the image read as 0.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[3 + i], c.b[i]) << i;
  }
}

// Sizes beyond 2^24 round to the nearest float in one step from the 64-bit
// integer (16,777,217 is a tie and goes to even; 16,777,219 rounds up).
TEST(RawBytes, SizeConversion) {
  const struct {
    uint64_t size;
    float expected;
  } cases[] = {{16777216, 16777216.0f}, {16777217, 16777216.0f}, {16777219, 16777220.0f}, {20000000, 20000000.0f}};
  for (const auto& c : cases) {
    const Bytes img(c.size, 0x4D);
    float out[7];
    extract_general(img.data(), img.size(), false, out);
    EXPECT_EQ(out[0], c.expected) << c.size;
    // Every byte is 0x4D, so the entropy is exactly 0.
    EXPECT_EQ(out[1], 0.0f);
  }
  // The same through the whole driver.
  Bytes big(16777217, 0);
  big[0] = 0x4D;
  big[1] = 0x5A;
  const std::vector<float> v = features_of(big);
  EXPECT_EQ(v[0], 16777216.0f);
  EXPECT_EQ(v[3], 77.0f);
  EXPECT_EQ(v[4], 90.0f);
  // The whole-image entropy, computed in double and rounded once to float, must match the driver
  // exactly.
  EXPECT_EQ(v[1], static_cast<float>(calc_entropy(big.data(), big.size())));
}

TEST(RawBytes, ByteEntropyWindowCases) {
  {  // 2047 zero bytes: one window, H = 0
    const std::vector<float> g = byteentropy_of(Bytes(2047, 0));
    for (int i = 0; i < 256; ++i) EXPECT_EQ(g[i], i == 0 ? 1.0f : 0.0f) << i;
  }
  {  // nibbles 0 and 1 1024 times each: H = 1, row 4
    Bytes b(2048, 0x00);
    for (size_t i = 1024; i < 2048; ++i) b[i] = 0x10;
    const std::vector<float> g = byteentropy_of(b);
    // One window in which both nibbles land in row 4 equally: 1024/2048 = 0.5.
    EXPECT_EQ(be(g, 4, 0), 0.5f);
    EXPECT_EQ(be(g, 4, 1), 0.5f);
  }
  {  // all 16 nibbles 128 times: H = 4, clamped into row 15
    Bytes b(2048);
    for (size_t i = 0; i < 2048; ++i) b[i] = static_cast<uint8_t>((i % 16) << 4);
    const std::vector<float> g = byteentropy_of(b);
    for (int n = 0; n < 16; ++n) EXPECT_EQ(be(g, 15, n), 1.0f / 16) << n;
  }
  // Window count: zeros up to 2048, then 0xF0 bytes. 3071 bytes hold one
  // window; 3072 add a half-and-half window (row 4); 4096 add one of 0xF0
  // only (row 0, nibble 15).
  auto tail = [](size_t n) {
    Bytes b(n, 0);
    for (size_t i = 2048; i < n; ++i) b[i] = 0xF0;
    return b;
  };
  {
    const std::vector<float> g = byteentropy_of(tail(3071));
    // 3071 bytes hold only the window at 0, which is all zeros, so the 0xF0 tail is never counted.
    EXPECT_EQ(be(g, 0, 0), 1.0f);
  }
  {
    const std::vector<float> g = byteentropy_of(tail(3072));
    EXPECT_EQ(be(g, 0, 0), 0.5f);
    // The second window, at 1024, holds 1024 zeros and 1024 0xF0 bytes, so H = 1 and the row is 4.
    // Over 4096 counts this gives 0.5, 0.25 and 0.25.
    EXPECT_EQ(be(g, 4, 0), 0.25f);
    EXPECT_EQ(be(g, 4, 15), 0.25f);
  }
  {
    const std::vector<float> g = byteentropy_of(tail(4096));
    // Windows start at 0, 1024 and 2048, for 6144 counts; the last window is all 0xF0, so it falls
    // in row 0, nibble 15.
    EXPECT_EQ(be(g, 0, 0), static_cast<float>(2048.0 / 6144));
    EXPECT_EQ(be(g, 4, 0), static_cast<float>(1024.0 / 6144));
    EXPECT_EQ(be(g, 4, 15), static_cast<float>(1024.0 / 6144));
    EXPECT_EQ(be(g, 0, 15), static_cast<float>(2048.0 / 6144));
  }
}

// Every size class, with data that spreads windows over many rows, against
// the literal computation.
TEST(RawBytes, ByteEntropyMatchesReference) {
  // The sizes straddle the 2047 single-window limit and each 1024 window step, and also include a
  // large odd size.
  const size_t sizes[] = {1, 2, 5, 1023, 1024, 2047, 2048, 2049, 3071, 3072, 3073, 4095, 4096, 10000, 262147};
  uint32_t seed = 1;
  for (size_t n : sizes) {
    for (int modulo : {2, 17, 64, 256}) {
      Bytes b = random_bytes(n, seed++, modulo);
      // Vary the mix along the image so that windows land in different rows.
      for (size_t i = 0; i < n; ++i)
        if ((i / 1500) % 3 == 1) b[i] = static_cast<uint8_t>(b[i] * 16 + (i & 0xF));
      const std::vector<float> got = byteentropy_of(b);
      const std::vector<float> want = ref_byteentropy(b);
      for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(same_bits(got[i], want[i])) << "size " << n << " mod " << modulo << " value " << i;
      double sum = 0;
      for (float x : got) sum += x;
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  }
}

TEST(RawBytes, HistogramMatchesReference) {
  for (size_t n : {size_t{1}, size_t{3}, size_t{4097}, size_t{300001}}) {
    // Small images use only three byte values; seeding with the size gives each case different
    // data.
    const Bytes b = random_bytes(n, static_cast<uint32_t>(n), n > 4000 ? 256 : 3);
    float out[263];
    // The group is placed at HISTOGRAM_OFFSET but read back from index 7, so the test relies on
    // that offset being 7.
    extract_histogram(b.data(), b.size(), GroupSpan<HISTOGRAM_GROUP>(out + HISTOGRAM_OFFSET, HISTOGRAM_GROUP.size));
    double counts[256] = {};
    for (uint8_t x : b) counts[x] += 1.0;
    double sum = 0;
    for (int v = 0; v < 256; ++v) {
      // Each bin is the count divided by the size in double, rounded once to float.
      ASSERT_TRUE(same_bits(out[7 + v], static_cast<float>(counts[v] / static_cast<double>(n)))) << v;
      sum += out[7 + v];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
}

std::vector<Bytes> sample_images() {
  std::vector<Bytes> imgs = {{0x4D}, {0, 1}, random_bytes(100, 3, 2), random_bytes(70000, 4),
                             Bytes(5000, 0xAB)};
  // Up to six corpus files join the built-in images when the directory exists, and .tsv files are
  // skipped.
  const std::filesystem::path corpus = std::filesystem::path(QV_SHARED_DIR) / "corpus";
  if (std::filesystem::is_directory(corpus)) {
    int taken = 0;
    for (const auto& e : std::filesystem::directory_iterator(corpus)) {
      if (!e.is_regular_file() || e.path().extension() == ".tsv" || taken == 6) continue;
      std::ifstream f(e.path(), std::ios::binary);
      imgs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      ++taken;
    }
  }
  return imgs;
}

// The driver counts bytes once for both the histogram and the whole-image
// entropy; that must give exactly what the stand-alone steps give.
TEST(RawBytes, DriverAgreesWithSteps) {
  for (const Bytes& img : sample_images()) {
    const std::vector<float> v = features_of(img);
    const PEParsed pe = parse_pe(img.data(), img.size());
    std::vector<float> w(FEATURE_COUNT, 0.0f);
    // The driver's first 263 slots must equal the stand-alone general and histogram steps, run
    // with the parser's validity.
    extract_general(img.data(), img.size(), pe.valid, group_span<GENERAL_GROUP>(FeatureSpan(w.data(), FEATURE_COUNT)));
    extract_histogram(img.data(), img.size(), group_span<HISTOGRAM_GROUP>(FeatureSpan(w.data(), FEATURE_COUNT)));
    for (int i = 0; i < 263; ++i) ASSERT_TRUE(same_bits(v[i], w[i])) << "size " << img.size() << " index " << i;
    EXPECT_TRUE(same_bits(v[1], static_cast<float>(calc_entropy(img.data(), img.size()))));
    EXPECT_EQ(v[2], pe.valid ? 1.0f : 0.0f);
    const std::vector<float> g = byteentropy_of(img);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(same_bits(v[263 + i], g[i]));
  }
}

TEST(RawBytes, TextFileFillsOnlyRawGroups) {
  std::string text;
  while (text.size() < 100) text += "plain text, not a PE image. ";
  text.resize(100);
  // 100 bytes of text fill the raw groups but are not a valid image, so validity is 0 and every
  // slot from 696 on stays zero.
  const std::vector<float> v = features_of(Bytes(text.begin(), text.end()));
  EXPECT_EQ(v[0], 100.0f);
  EXPECT_GT(v[1], 0.0f);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[519], 1.0f);  // one run
  for (size_t i = 696; i < FEATURE_COUNT; ++i) ASSERT_EQ(v[i], 0.0f) << i;
}

TEST(RawBytes, SecondCallLeavesNoTrace) {
  const std::vector<Bytes> imgs = sample_images();
  const Bytes& last = imgs.back();
  const std::vector<float> fresh = features_of(last);
  std::vector<float> v(FEATURE_COUNT);
  for (const Bytes& first : imgs) {
    // Filling with NaN before each pair of calls means any slot the second call fails to overwrite
    // keeps stale data or NaN, and so differs from fresh.
    std::fill(v.begin(), v.end(), std::nanf(""));
    extract_all_features(first.data(), first.size(), v.data());
    extract_all_features(last.data(), last.size(), v.data());
    for (size_t i = 0; i < FEATURE_COUNT; ++i) ASSERT_TRUE(same_bits(v[i], fresh[i])) << i;
  }
}

}  // namespace

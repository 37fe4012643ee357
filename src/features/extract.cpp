// The feature vector's driver and its raw-byte groups: general values, byte
// histogram and byte-entropy histogram.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "features/feature_steps.h"
#include "features/features.h"
#include "pe/byte_helpers.h"
#include "pe/pe_parser.h"

namespace {

// Positions inside the general group.
constexpr size_t POS_SIZE = 0;
constexpr size_t POS_ENTROPY = 1;
constexpr size_t POS_VALID = 2;
constexpr size_t POS_FIRST_BYTES = 3;  // the image's first 4 bytes
constexpr size_t FIRST_BYTE_COUNT = 4;
static_assert(POS_FIRST_BYTES + FIRST_BYTE_COUNT == GENERAL_GROUP.size);

// Byte-entropy windows: WINDOW bytes, one every STEP bytes. The group is a
// 16 x 16 matrix, row = entropy bin, column = high nibble.
constexpr uint64_t WINDOW = 2048;
constexpr uint64_t STEP = 1024;
static_assert(WINDOW == 2 * STEP, "a window is two adjacent blocks");
constexpr int BINS = 16;
static_assert(BINS * BINS == BYTEENTROPY_GROUP.size);
static_assert(HISTOGRAM_GROUP.size == 256);

// Adds the byte counts of p[0..n), n at most STEP, to counts and to the
// high-nibble counts nib. Four 16-bit tables break the dependency between
// neighbouring equal bytes; small enough to clear for every block.
void count_block(const uint8_t* p, uint64_t n, uint64_t counts[256], uint64_t nib[16]) {
  uint16_t t[4][256];
  std::memset(t, 0, sizeof t);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++t[0][p[i]];
    ++t[1][p[i + 1]];
    ++t[2][p[i + 2]];
    ++t[3][p[i + 3]];
  }
  for (; i < n; ++i) ++t[0][p[i]];
  for (int hi = 0; hi < 16; ++hi) {
    uint64_t sum = 0;
    for (int lo = 0; lo < 16; ++lo) {
      const int v = 16 * hi + lo;
      const uint64_t c = static_cast<uint64_t>(t[0][v]) + t[1][v] + t[2][v] + t[3][v];
      counts[v] += c;
      sum += c;
    }
    nib[hi] += sum;
  }
}

void write_general(const uint8_t* data, uint64_t size, bool valid, double entropy,
                   GroupSpan<GENERAL_GROUP> out) {
  out[POS_SIZE] = static_cast<float>(size);
  out[POS_VALID] = valid ? 1.0f : 0.0f;
  const auto first_bytes = out.subspan<POS_FIRST_BYTES, FIRST_BYTE_COUNT>();
  if (size == 0) {
    out[POS_ENTROPY] = 0.0f;
    std::fill(first_bytes.begin(), first_bytes.end(), 0.0f);
    return;
  }
  out[POS_ENTROPY] = static_cast<float>(entropy);
  for (uint64_t i = 0; i < FIRST_BYTE_COUNT; ++i) first_bytes[i] = i < size ? static_cast<float>(data[i]) : 0.0f;
}

void write_histogram(const uint64_t counts[256], uint64_t size, GroupSpan<HISTOGRAM_GROUP> out) {
  if (size == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const double dn = static_cast<double>(size);
  for (size_t b = 0; b < out.size(); ++b) out[b] = static_cast<float>(static_cast<double>(counts[b]) / dn);
}

// Entropy bin of one window's nibble counts; p = c[n] / len. For a full
// window len is 2048, so this is exactly c[n] * 2^-11.
int entropy_row(const uint64_t c[BINS], double len) {
  double h = 0.0;
  for (int n = 0; n < BINS; ++n) {
    if (c[n] == 0) continue;
    const double p = static_cast<double>(c[n]) / len;
    h = h - std::log2(p) * p;
  }
  const double scaled = 4.0 * h;
  // Clamp in double before converting so that no value can overflow int.
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 15.0) return 15;
  return static_cast<int>(scaled);
}

// One pass over the image: the counts of every byte value (into counts)
// and the byte-entropy histogram (into be).
//
// A window is two adjacent 1024-byte blocks, so each block is counted once
// and a window's nibble counters are the sum of its two blocks' - the same
// integers as counting the window from scratch. Integer counters hold
// exactly the whole numbers that double counters would, so every quotient
// is the same too.
void raw_byte_pass(const uint8_t* data, uint64_t size, uint64_t counts[256], GroupSpan<BYTEENTROPY_GROUP> be) {
  for (int i = 0; i < 256; ++i) counts[i] = 0;
  std::fill(be.begin(), be.end(), 0.0f);
  if (size == 0) return;

  uint64_t m[BINS][BINS] = {};
  if (size < WINDOW) {
    uint64_t c[BINS] = {};
    for (uint64_t off = 0; off < size; off += STEP)
      count_block(data + off, std::min(STEP, size - off), counts, c);
    const int r = entropy_row(c, static_cast<double>(size));
    for (int n = 0; n < BINS; ++n) m[r][n] += c[n];
  } else {
    const uint64_t blocks = size / STEP;  // windows = blocks - 1
    uint64_t prev[BINS] = {};
    count_block(data, STEP, counts, prev);
    for (uint64_t b = 1; b < blocks; ++b) {
      uint64_t cur[BINS] = {};
      count_block(data + b * STEP, STEP, counts, cur);
      uint64_t c[BINS];
      for (int n = 0; n < BINS; ++n) c[n] = prev[n] + cur[n];
      const int r = entropy_row(c, static_cast<double>(WINDOW));
      for (int n = 0; n < BINS; ++n) m[r][n] += c[n];
      std::memcpy(prev, cur, sizeof prev);
    }
    // Bytes after the last window count for the byte histogram only.
    uint64_t unused[BINS] = {};
    if (blocks * STEP < size) count_block(data + blocks * STEP, size - blocks * STEP, counts, unused);
  }

  double s = 0.0;
  for (int r = 0; r < BINS; ++r)
    for (int n = 0; n < BINS; ++n) s += static_cast<double>(m[r][n]);
  if (!(s > 0.0)) return;
  for (int r = 0; r < BINS; ++r)
    for (int n = 0; n < BINS; ++n) be[BINS * r + n] = static_cast<float>(static_cast<double>(m[r][n]) / s);
}

}  // namespace

void extract_general(const uint8_t* data, uint64_t size, bool valid, GroupSpan<GENERAL_GROUP> out) {
  write_general(data, size, valid, size ? calc_entropy(data, size) : 0.0, out);
}

void extract_histogram(const uint8_t* data, uint64_t size, GroupSpan<HISTOGRAM_GROUP> out) {
  uint64_t counts[256];
  float be[BYTEENTROPY_GROUP.size];
  raw_byte_pass(data, size, counts, be);
  write_histogram(counts, size, out);
}

void extract_byteentropy(const uint8_t* data, uint64_t size, GroupSpan<BYTEENTROPY_GROUP> out) {
  uint64_t counts[256];
  raw_byte_pass(data, size, counts, out);
}

void extract_all_features(const uint8_t* data, uint64_t size, float* out) {
  const FeatureSpan vec(out, FEATURE_COUNT);
  std::fill(vec.begin(), vec.end(), 0.0f);

  // The record is a local: it is released on every way out, exceptions
  // included.
  const PEParsed pe = parse_pe(data, size);
  const bool valid = pe.valid;

  // One counting pass serves the byte histogram, the whole-image entropy
  // and the byte-entropy histogram; the entropy comes from the same counts
  // through the parser's own routine, so it equals calc_entropy's result.
  uint64_t counts[256];
  raw_byte_pass(data, size, counts, group_span<BYTEENTROPY_GROUP>(vec));
  const double entropy = entropy_from_counts(counts, size);
  write_general(data, size, valid, entropy, group_span<GENERAL_GROUP>(vec));
  write_histogram(counts, size, group_span<HISTOGRAM_GROUP>(vec));
  extract_strings(data, size, group_span<STRINGS_GROUP>(vec));
  if (valid) extract_header(pe, group_span<HEADER_GROUP>(vec));
  extract_section(data, size, pe, group_span<SECTION_GROUP>(vec));
  if (valid) {
    extract_imports(pe, group_span<IMPORTS_GROUP>(vec));
    extract_exports(pe, group_span<EXPORTS_GROUP>(vec));
    extract_datadirectories(pe, group_span<DATADIR_GROUP>(vec));
  }
  extract_richheader(pe, group_span<RICH_GROUP>(vec));
  if (valid) {
    extract_authenticode(data, size, pe, group_span<AUTHENTICODE_GROUP>(vec));
    extract_warnings(pe, group_span<WARNINGS_GROUP>(vec));
  }
}
